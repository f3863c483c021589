#pragma once
// UTF-8 checks for header values and form bytes taken from the wire.

#include <string>
#include <string_view>

namespace vdiskd::web {

bool is_valid_utf8(std::string_view bytes);

// Each maximal ill-formed part becomes one U+FFFD, as in the Unicode standard's practice for
// decoders; valid text is returned unchanged.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace vdiskd::web
