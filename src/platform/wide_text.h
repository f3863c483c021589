#pragma once
// Text to and from the platform's wide text (UTF-16, NUL-terminated).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vdiskd::platform {

// UTF-8 (valid) to UTF-16, code points above U+FFFF as surrogate pairs; c_str() of the result is
// the NUL-terminated wide text. A U+0000 inside passes through unaltered.
std::u16string to_wide(std::string_view utf8);

// UTF-16 to UTF-8; nothing for units that are not valid UTF-16 (an unpaired surrogate).
std::optional<std::string> from_wide(std::u16string_view wide);

// UTF-16LE text as image files store it, up to its first 0 unit. An unpaired surrogate becomes
// U+FFFD: no file is found under such a name, and the rest of the text stays readable.
std::string utf8_from_utf16le(std::span<const std::byte> bytes);

// The units of a NUL-terminated wide text, looking at no more than max_units.
std::u16string_view wide_until_nul(const char16_t* text, std::size_t max_units);

}  // namespace vdiskd::platform
