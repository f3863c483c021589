#pragma once
// `vdiskd --check-disk PATH`: the steps a backup runs on one disk, through the configured
// backend, each printed with its result and the platform's code.

#include <string_view>

namespace vdiskd {

// Loads the settings of the active environment, picks the configured disk backend and runs the
// check on `path`; the exit status: 0 when every step passed, 1 otherwise (a configuration error
// included).
int check_disk(std::string_view path);

}  // namespace vdiskd
