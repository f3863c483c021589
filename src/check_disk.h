#pragma once
// vdiskd --check-disk PATH: the steps a backup takes on one disk, each printed with its result.

#include <string_view>

namespace vdiskd {

// Runs the check on the disk at `path` (UTF-8) and gives the exit status: 0 when every step passed.
int check_disk(std::string_view path);

}  // namespace vdiskd
