#include <system_error>

#include "vdisk/real_path.h"

namespace vdiskd::vdisk {

std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  // realpath(3) of the longest part that exists, the rest appended and normalised.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(full, ec);
  if (ec) return std::nullopt;
  return resolved;
}

bool same_name(const std::filesystem::path& a, const std::filesystem::path& b) { return a == b; }

PathForm path_form(std::string_view) { return {}; }

}  // namespace vdiskd::vdisk
