// Locator paths are UTF-16 little-endian text from the file: decoded up to their first 0 unit,
// damaged surrogates replaced rather than passed on as invalid UTF-8.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/wide_text.h"

namespace vdiskd::testing {
namespace {

struct Utf16Case {
  const char* name;
  std::vector<std::uint16_t> units;
  std::string utf8;
};
void PrintTo(const Utf16Case& c, std::ostream* os) { *os << c.name; }

class LocatorText : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(LocatorText, DecodesToUtf8) {
  std::vector<std::byte> bytes;
  // Splits each unit low byte first whatever the host's byte order: 0x20AC becomes AC 20.
  for (std::uint16_t u : GetParam().units) {
    bytes.push_back(static_cast<std::byte>(u & 0xFF));
    bytes.push_back(static_cast<std::byte>(u >> 8));
  }
  EXPECT_EQ(platform::utf8_from_utf16le(bytes), GetParam().utf8);
}

// The pair decodes as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone high surrogate costs only
// itself: the 'b' after it is kept. Text after the first 0 unit is dropped, so 'c' never appears.
// The case names become test names and must be unique, with letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Vhd, LocatorText,
    ::testing::Values(Utf16Case{"ascii_backslashes", {'.', '\\', 'a'}, ".\\a"},
                      Utf16Case{"stops_at_nul_padding", {'a', 'b', 0, 'c', 0}, "ab"},
                      Utf16Case{"two_and_three_byte_forms", {0xE4, 0x20AC}, "\u00e4\u20ac"},
                      Utf16Case{"surrogate_pair", {0xD83D, 0xDE00}, "\U0001F600"},
                      Utf16Case{"lone_high_surrogate", {'a', 0xD83D, 'b'}, "a\uFFFDb"},
                      Utf16Case{"lone_low_surrogate_at_end", {0xDE00}, "\uFFFD"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocatorText, OddTrailingByteIsIgnored) {
  // One whole unit and half of another: the half adds nothing, not even a U+FFFD.
  std::vector<std::byte> bytes{std::byte{'a'}, std::byte{0}, std::byte{'b'}};
  EXPECT_EQ(platform::utf8_from_utf16le(bytes), "a");
}

}  // namespace
}  // namespace vdiskd::testing
