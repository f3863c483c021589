#include "platform/portable/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vdiskd::platform::portable {
namespace {

std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(Crc32c, KnownVectors) {
  struct Case {
    std::string input;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xff'), 0x62A8AB43u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crc32c(bytes_of(c.input)), c.crc) << c.input.size();
    EXPECT_EQ(crc32c_table(bytes_of(c.input)), c.crc) << c.input.size();
  }
}

// The hardware path runs three interleaved stripes (of 8192 and of 256 bytes), then 8-byte words
// and a tail; any split and length must agree with the table, and continuing a CRC must equal
// computing it in one go.
TEST(Crc32c, HardwareMatchesTableAtEveryLengthAndSplit) {
  std::mt19937 rng(7);
  std::vector<std::byte> data(65536 + 17);
  for (auto& b : data) b = static_cast<std::byte>(rng());
  for (std::size_t offset : {0u, 1u, 3u, 7u}) {
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 63u, 767u, 768u, 4096u, 24575u, 24576u, 24577u, 65536u}) {
      auto part = std::span<const std::byte>(data).subspan(offset, n);
      const std::uint32_t whole = crc32c_table(part);
      EXPECT_EQ(crc32c(part), whole) << offset << "+" << n;
      const std::size_t half = n / 2;
      EXPECT_EQ(crc32c(part.subspan(half), crc32c(part.first(half))), whole);
    }
  }
}

}  // namespace
}  // namespace vdiskd::platform::portable
