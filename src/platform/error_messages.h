#pragma once
// The system's own message for a Windows error code, in lower case and without its closing full
// stop, so that a diagnostic can name a code the way an administrator can look it up:
// "2 (the system cannot find the file specified)".

#include <cstdint>
#include <string_view>

namespace vdiskd::platform {

// The message for `code`, from a table of the codes the service meets (the same on every host,
// so that tests and logs agree); empty for any other code. A disk error carries it for its report.
std::string_view error_message(std::uint32_t code);

}  // namespace vdiskd::platform
