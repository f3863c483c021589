#include "platform/portable/vhdx/crc32c.h"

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

// The zero-padded form finds the run of zeros at the end in 4 KiB and 256-byte strides and
// passes over it in shifts of 256 << k bytes (repeated ones of 64 KiB past 128 KiB): every mix of
// data, run length and alignment must give the plain checksum, and a single byte set anywhere
// in the run must count.
TEST(Crc32c, ZeroPaddedMatchesPlainChecksum) {
  std::mt19937 rng(11);
  struct Case {
    std::size_t data, zeros;
  };
  const Case cases[] = {
      {0, 0},    {0, 1},     {0, 256},  {0, 65536}, {1, 255},   {1, 256},   {80, 65456},  {80, 4016},
      {255, 1},  {256, 256}, {257, 511}, {3, 8192}, {5, 8191},  {7, 8193},  {100, 24576}, {4096, 61440},
      {9, 3 * 8192 + 5 * 256 + 3},      {65535, 1}, {65536, 0}, {17, 0},     {40, 131072 - 256},
      {40, 131072},                     {200, 3 * 65536 + 4096 + 256 + 7},
  };
  std::vector<std::byte> buffer(4 * 65536 + 8 + 64);
  for (std::size_t offset : {0u, 1u, 5u}) {
    for (const Case& c : cases) {
      auto part = std::span<std::byte>(buffer).subspan(offset, c.data + c.zeros);
      for (std::size_t i = 0; i < c.data; ++i) part[i] = static_cast<std::byte>(rng() | 1u);
      std::fill(part.begin() + static_cast<std::ptrdiff_t>(c.data), part.end(), std::byte{0});
      const std::uint32_t whole = crc32c_table(part);
      EXPECT_EQ(crc32c_zero_padded(part), whole) << offset << ": " << c.data << "+" << c.zeros;
      EXPECT_EQ(crc32c_zero_padded(part, 0x12345678u), crc32c_table(part, 0x12345678u));
      for (std::size_t at : {c.data, c.data + c.zeros / 2, c.data + c.zeros - 1}) {
        if (at >= part.size()) continue;
        part[at] = std::byte{0x80};
        EXPECT_EQ(crc32c_zero_padded(part), crc32c_table(part)) << offset << ": " << c.data << "+" << c.zeros << " @" << at;
        part[at] = std::byte{0};
      }
    }
  }
}

}  // namespace
}  // namespace vdiskd::platform::portable
