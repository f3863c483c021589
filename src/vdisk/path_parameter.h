#pragma once
// The text of a percent-encoded path segment (the disk path, the change-tracking id).

#include <optional>
#include <string>
#include <string_view>

namespace vdiskd::vdisk {

// Every "%" with two hexadecimal digits becomes that byte, once; everything else, "+" and a
// "%" without two digits included, stays as sent. Nothing when the bytes are not valid UTF-8.
std::optional<std::string> decode_path_parameter(std::string_view raw);

}  // namespace vdiskd::vdisk
