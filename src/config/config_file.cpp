#include "config/config_file.h"

#include <cstdint>
#include <system_error>

#include "config/file_text.h"
#include "text/utf8.h"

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
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace vdiskd::config
