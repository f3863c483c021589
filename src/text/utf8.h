#pragma once
// UTF-8 as the Unicode standard defines it well-formed: for the configuration file, header values,
// form bytes, decoded path segments and request bodies alike.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vdiskd::text {

bool is_valid_utf8(std::string_view bytes);

// The well-formed sequence at `at`: its code point and length; length 0 when it is ill-formed.
struct CodePoint {
  std::uint32_t value = 0;
  std::size_t length = 0;
};
CodePoint code_point_at(std::string_view bytes, std::size_t at);

// Each maximal ill-formed part becomes one U+FFFD, as in the Unicode standard's practice for
// decoders; valid text is returned unchanged.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace vdiskd::text
