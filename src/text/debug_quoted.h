#pragma once
// Text as diagnostics show it: in double quotes, with \" \\ \n \r \t \0, other control
// characters as \u{..} and bytes that are not UTF-8 as \x.., so no value can break its line.

#include <string>
#include <string_view>

namespace vdiskd::text {

std::string debug_quoted(std::string_view text);

}  // namespace vdiskd::text
