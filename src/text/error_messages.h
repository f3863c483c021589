#pragma once
// The system's own message for a Windows error code, in lower case and without its closing full
// stop, so that a diagnostic can name a code the way an administrator can look it up:
// "2 (the system cannot find the file specified)".

#include <cstdint>
#include <string>

namespace vdiskd::text {

// The message for `code`, from a table of the codes the service meets (the same on every host,
// so that tests and logs agree); empty for any other code.
std::string windows_error_text(std::uint32_t code);

// "2 (the system cannot find the file specified)", or "2" for a code without a known message.
std::string code_with_text(std::uint32_t code);

}  // namespace vdiskd::text
