#include "config/config_file.h"

#include <cstdint>
#include <system_error>

#include "config/file_text.h"

namespace vdiskd::config {

std::optional<std::filesystem::path> find_config_file(std::string_view file_name) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec || dir.empty()) return std::nullopt;
  for (;;) {
    std::filesystem::path candidate = dir / file_name;
    if (std::filesystem::exists(candidate, ec)) return candidate;
    std::filesystem::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = std::move(parent);
  }
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_file_text(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace vdiskd::config
