#include "vdisk/path_parameter.h"
#include "text/utf8.h"

#include <cstdint>

namespace vdiskd::vdisk {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> decode_path_parameter(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    int high = -1, low = -1;
    if (raw[i] == '%' && i + 2 < raw.size()) {
      high = hex_value(raw[i + 1]);
      low = hex_value(raw[i + 2]);
    }
    if (high >= 0 && low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace vdiskd::vdisk
