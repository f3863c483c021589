#pragma once
// The pieces of compact JSON text the answer records are written with.

#include <cstdint>
#include <string>
#include <string_view>

namespace vdiskd::api {

// A JSON string of valid UTF-8: \" \\ \b \t \n \f \r, other characters below U+0020 as \u00xx in
// lower case, everything else (non-ASCII included) unchanged.
void append_json_string(std::string& out, std::string_view utf8);

// An unsigned decimal number: no sign, no leading zeros, no exponent.
void append_json_number(std::string& out, std::uint64_t value);

}  // namespace vdiskd::api
