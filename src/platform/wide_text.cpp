/*
 * Converts between UTF-8 and UTF-16 by hand, one code point at a time. Both directions out of
 * UTF-16 share decode_utf16, which pairs surrogates and leaves the treatment of an unpaired one to
 * its caller: from_wide gives up, utf8_from_utf16le substitutes and goes on.
 */
#include "platform/wide_text.h"

namespace vdiskd::platform {

std::u16string to_wide(std::string_view utf8) {
  std::u16string out;
  // Enough for the whole result, as no UTF-8 sequence yields more UTF-16 units than it has bytes.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto b = static_cast<unsigned char>(utf8[i]);
    char32_t cp = 0;
    std::size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b >> 5) == 0x6) {
      cp = b & 0x1F;
      len = 2;
    } else if ((b >> 4) == 0xE) {
      cp = b & 0x0F;
      len = 3;
    } else {
      cp = b & 0x07;
      len = 4;
    }
    // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then U+20AC. The
    // bound on i + k stops a sequence cut off by the end of the text from reading past it.
    for (std::size_t k = 1; k < len && i + k < utf8.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      // The 20 bits left are split ten and ten: U+1F600 becomes 0xF600, giving D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

namespace {

// The lead byte's high bits give the sequence length, and each later byte carries six bits: U+FFFD
// becomes EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_high(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Decodes units; an unpaired surrogate is handed to `unpaired`, which says whether to go on.
template <typename Unit, typename Unpaired>
bool decode_utf16(std::size_t count, Unit unit, std::string& out, Unpaired unpaired) {
  for (std::size_t i = 0; i < count; ++i) {
    char32_t u = unit(i);
    if (is_high(u) && i + 1 < count && is_low(unit(i + 1))) {
      // Reverses the split in to_wide: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
      // The extra increment skips the low half.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (is_high(u) || is_low(u)) {
      if (!unpaired(out)) return false;
    } else {
      append_utf8(out, u);
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> from_wide(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  auto unit = [&](std::size_t i) { return char32_t{wide[i]}; };
  // Text decoded before the bad unit is dropped with out, so callers get all of it or nothing.
  if (!decode_utf16(wide.size(), unit, out, [](std::string&) { return false; })) return std::nullopt;
  return out;
}

std::string utf8_from_utf16le(std::span<const std::byte> bytes) {
  auto unit = [&](std::size_t i) {
    // Built from single bytes, low one first, so neither the alignment of the data nor the host's
    // byte order matters.
    return char32_t{static_cast<char16_t>(std::to_integer<unsigned>(bytes[2 * i]) |
                                          std::to_integer<unsigned>(bytes[2 * i + 1]) << 8)};
  };
  // Halving the size leaves out an odd last byte.
  std::size_t count = 0;
  while (count < bytes.size() / 2 && unit(count) != 0) ++count;
  std::string out;
  decode_utf16(count, unit, out, [](std::string& o) {
    append_utf8(o, 0xFFFD);
    return true;
  });
  return out;
}

// The view points into the caller's buffer and must not outlive it; without a NUL it covers all
// max_units.
std::u16string_view wide_until_nul(const char16_t* text, std::size_t max_units) {
  std::size_t n = 0;
  while (n < max_units && text[n] != 0) ++n;
  return std::u16string_view(text, n);
}

}  // namespace vdiskd::platform
