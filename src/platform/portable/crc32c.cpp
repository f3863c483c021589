/*
 * Computes CRC-32C, with the SSE4.2 instruction where the processor has it and a byte table
 * elsewhere; both ways give the same result. Passing an earlier result as `crc` continues it over
 * the next piece of data.
 */
#include "platform/portable/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define VDISKD_CRC32C_X86 1
#endif

namespace vdiskd::platform::portable {
namespace {

// The Castagnoli polynomial 0x1EDC6F41 with its bits reversed, as the right-shifting loop needs.
constexpr std::uint32_t reflected_polynomial = 0x82F63B78u;

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // For i = 128, seven shifts leave 1 and the eighth gives the polynomial itself, so table[128]
    // is 0x82F63B78.
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ reflected_polynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> table = make_table();

#if VDISKD_CRC32C_X86
__attribute__((target("sse4.2"))) std::uint32_t crc32c_hardware(std::span<const std::byte> data,
                                                                 std::uint32_t crc) {
  // Inverted here and again on return, so a continued checksum picks up the raw register and empty
  // data returns `crc` unchanged.
  std::uint64_t c = ~crc;
  const std::byte* p = data.data();
  std::size_t n = data.size();
  while (n >= 8) {
    std::uint64_t word;
    // memcpy because the data may not be aligned for a 64-bit load.
    std::memcpy(&word, p, 8);
    c = _mm_crc32_u64(c, word);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<std::uint32_t>(c);
  while (n > 0) {
    c32 = _mm_crc32_u8(c32, static_cast<std::uint8_t>(*p));
    ++p;
    --n;
  }
  return ~c32;
}

bool cpu_has_sse42() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

std::uint32_t crc32c_table(std::span<const std::byte> data, std::uint32_t crc) {
  std::uint32_t c = ~crc;
  for (std::byte b : data) c = table[(c ^ static_cast<std::uint8_t>(b)) & 0xFFu] ^ (c >> 8);
  return ~c;
}

std::uint32_t crc32c(std::span<const std::byte> data, std::uint32_t crc) {
#if VDISKD_CRC32C_X86
  if (cpu_has_sse42()) return crc32c_hardware(data, crc);
#endif
  return crc32c_table(data, crc);
}

}  // namespace vdiskd::platform::portable
