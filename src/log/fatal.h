#pragma once
// Ending start-up when it cannot go on: a report on standard error and exit status 101.

#include <string_view>

#include "log/launch_block.h"

namespace vdiskd::log {

inline constexpr int fatal_exit_status = 101;

// Writes "vdiskd: fatal: <message>" to standard error and ends the process.
[[noreturn]] void fatal_stop(std::string_view message);

// The error line naming why listening could not start, then the fatal stop with the error's text.
[[noreturn]] void launch_failed(LaunchFailure failure, std::string_view text);

}  // namespace vdiskd::log
