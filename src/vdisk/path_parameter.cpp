#include "vdisk/path_parameter.h"
#include "text/utf8.h"

#include <algorithm>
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
  // The bytes between escapes go over in runs.
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t percent = std::min(raw.find('%', i), raw.size());
    out.append(raw.substr(i, percent - i));
    if (percent == raw.size()) break;
    int high = -1, low = -1;
    if (percent + 2 < raw.size()) {
      high = hex_value(raw[percent + 1]);
      low = hex_value(raw[percent + 2]);
    }
    if (high >= 0 && low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i = percent + 3;
    } else {
      out.push_back('%');
      i = percent + 1;
    }
  }
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace vdiskd::vdisk
