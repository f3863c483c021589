#include "platform/portable/vhdx/crc32c.h"

#include <array>
#include <cstring>
#include <initializer_list>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define VDISKD_CRC32C_X86 1
#endif

namespace vdiskd::platform::portable {
namespace {

constexpr std::uint32_t reflected_polynomial = 0x82F63B78u;

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ reflected_polynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> table = make_table();

// Moves a raw CRC state (no inversion before or after) over `length` zero bytes: linear in the
// state, so four byte-indexed tables do it in four lookups. Lets three stretches be
// checksummed side by side and joined. Built from the images of the 32 single-bit states.
struct ZeroShift {
  std::size_t length;
  std::array<std::array<std::uint32_t, 256>, 4> tables{};

  explicit ZeroShift(std::size_t n) : length(n) {
    std::array<std::uint32_t, 32> bit_image{};
    for (int bit = 0; bit < 32; ++bit) {
      std::uint32_t c = std::uint32_t{1} << bit;
      for (std::size_t i = 0; i < n; ++i) c = table[c & 0xFFu] ^ (c >> 8);
      bit_image[bit] = c;
    }
    for (int k = 0; k < 4; ++k)
      for (std::uint32_t v = 0; v < 256; ++v)
        for (int bit = 0; bit < 8; ++bit)
          if (v >> bit & 1u) tables[k][v] ^= bit_image[8 * k + bit];
  }
  std::uint32_t operator()(std::uint32_t c) const {
    return tables[0][c & 0xFF] ^ tables[1][(c >> 8) & 0xFF] ^ tables[2][(c >> 16) & 0xFF] ^ tables[3][c >> 24];
  }
};

// The same move over 256 << k zero bytes (k = 0 .. 8, up to 64 KiB), each as the images of the
// 32 single-bit states: 128 bytes an operator, read at addresses that do not depend on the
// state, so a run of zeros is passed over in a few ALU steps per set bit of its length even
// when the checksum tables are out of the cache.
struct ZeroRuns {
  static constexpr std::size_t first = 256;
  static constexpr int count = 9;
  std::array<std::array<std::uint32_t, 32>, count> images{};

  // Four lanes, unrolled: a chain of 32 dependent steps would take longer than the lookups.
  static std::uint32_t apply(const std::array<std::uint32_t, 32>& image, std::uint32_t c) {
    std::uint32_t r[4] = {};
#pragma GCC unroll 8
    for (int bit = 0; bit < 32; bit += 4)
      for (int lane = 0; lane < 4; ++lane) r[lane] ^= image[bit + lane] & (0u - (c >> (bit + lane) & 1u));
    return r[0] ^ r[1] ^ r[2] ^ r[3];
  }
  ZeroRuns() {
    for (int bit = 0; bit < 32; ++bit) {
      std::uint32_t c = std::uint32_t{1} << bit;
      for (std::size_t i = 0; i < first; ++i) c = table[c & 0xFFu] ^ (c >> 8);
      images[0][bit] = c;
    }
    for (int k = 1; k < count; ++k)
      for (int bit = 0; bit < 32; ++bit) images[k][bit] = apply(images[k - 1], images[k - 1][bit]);
  }
  // `length` is a multiple of `first`.
  std::uint32_t operator()(std::uint32_t c, std::size_t length) const {
    for (; length >= first << count; length -= first << (count - 1)) c = apply(images[count - 1], c);
    for (int k = 0; k < count; ++k)
      if (length & (first << k)) c = apply(images[k], c);
    return c;
  }
};

const ZeroShift& long_shift() {
  static const ZeroShift shift(8192);
  return shift;
}
const ZeroShift& short_shift() {
  static const ZeroShift shift(256);
  return shift;
}

// Plain loads that the compiler turns into vector ones, 128 bytes a round in independent
// lanes: many times faster than the checksum.
template <std::size_t length>
bool all_zero(const std::byte* p) {
  constexpr std::size_t lanes = 16;
  std::uint64_t any[lanes] = {};
  for (std::size_t i = 0; i < length; i += 8 * lanes)
    for (std::size_t k = 0; k < lanes; ++k) {
      std::uint64_t word;
      std::memcpy(&word, p + i + 8 * k, 8);
      any[k] |= word;
    }
  std::uint64_t all = 0;
  for (std::uint64_t lane : any) all |= lane;
  return all == 0;
}

// Where the run of zeros at the end of the data starts, to 256 bytes: found in strides of 4 KiB,
// then of 256 bytes.
std::size_t end_before_zeros(std::span<const std::byte> data) {
  constexpr std::size_t coarse = 4096, fine = 256;
  std::size_t end = data.size();
  while (end >= coarse && all_zero<coarse>(data.data() + end - coarse)) end -= coarse;
  while (end >= fine && all_zero<fine>(data.data() + end - fine)) end -= fine;
  return end;
}

#if VDISKD_CRC32C_X86
// The only code built for SSE4.2, and run only where the CPU has it. One crc32 instruction has
// a latency of three cycles and a throughput of one: three independent stripes keep the unit
// busy, first of 8192 bytes, then of 256, then single words and bytes.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(std::span<const std::byte> data, std::uint32_t crc) {
  std::uint64_t c = ~crc;
  const std::byte* p = data.data();
  std::size_t n = data.size();
  for (const ZeroShift* shift : {&long_shift(), &short_shift()}) {
    const std::size_t stripe = shift->length;
    for (; n >= 3 * stripe; p += 3 * stripe, n -= 3 * stripe) {
      std::uint64_t a = c, b = 0, d = 0;
      for (std::size_t i = 0; i < stripe; i += 8) {
        std::uint64_t wa, wb, wd;
        std::memcpy(&wa, p + i, 8);
        std::memcpy(&wb, p + stripe + i, 8);
        std::memcpy(&wd, p + 2 * stripe + i, 8);
        a = _mm_crc32_u64(a, wa);
        b = _mm_crc32_u64(b, wb);
        d = _mm_crc32_u64(d, wd);
      }
      c = (*shift)((*shift)(static_cast<std::uint32_t>(a)) ^ static_cast<std::uint32_t>(b)) ^ static_cast<std::uint32_t>(d);
    }
  }
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    c = _mm_crc32_u64(c, word);
  }
  auto c32 = static_cast<std::uint32_t>(c);
  for (; n > 0; ++p, --n) c32 = _mm_crc32_u8(c32, static_cast<std::uint8_t>(*p));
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
  if (cpu_has_sse42()) return crc32c_sse42(data, crc);
#endif
  return crc32c_table(data, crc);
}

std::uint32_t crc32c_zero_padded(std::span<const std::byte> data, std::uint32_t crc) {
  const std::size_t end = end_before_zeros(data);
  crc = crc32c(data.first(end), crc);
  const std::size_t zeros = data.size() - end;
  if (zeros == 0) return crc;
  static const ZeroRuns runs;
  return ~runs(~crc, zeros);
}

}  // namespace vdiskd::platform::portable
