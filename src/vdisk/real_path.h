#pragma once
// A path as the host's file system finds it, for the confinement of disks to their roots
// (disk_roots.h). One file per host system: posix_real_path.cpp, windows_real_path.cpp.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vdiskd::vdisk {

// The path made absolute and resolved the way an open of it would go: "." and "..", symbolic
// links, junctions and mount points followed, on Windows the \\?\ form and the letter case as the
// file system holds them. A tail that does not exist (yet) is kept as written. Nothing when the
// path cannot be resolved (a loop of links, a part that cannot be looked at).
std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path);

// Whether two names of one folder or file are the same name to the host's file system: exactly
// on POSIX, without regard to letter case on Windows.
bool same_name(const std::filesystem::path& a, const std::filesystem::path& b);

// How a path reaches the file system, told by its text alone, before anything is opened.
enum class PathReach {
  local,   // a file on a volume of this host (POSIX: every path)
  share,   // Windows: a network share, \\server\share\... or \\?\UNC\server\share\...
  device,  // Windows: any other name of the device namespace (\\.\..., \\?\GLOBALROOT\...)
};
struct PathForm {
  PathReach reach = PathReach::local;
  std::string share;  // share: "\\server\share" as written
};
PathForm path_form(std::string_view path);

}  // namespace vdiskd::vdisk
