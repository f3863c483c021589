#pragma once
// Block fingerprints of a disk's guest view: one 128-bit XXH3 per block, keyed with a secret of
// the disk's record, so a guest that knows a block's content cannot aim a write at its fingerprint.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/portable/image.h"

namespace vdiskd::platform::portable {

struct Fingerprint {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// Random bytes drawn when tracking is switched on (XXH3's default secret size, above its minimum).
inline constexpr std::size_t fingerprint_key_size = 192;
using FingerprintKey = std::array<std::byte, fingerprint_key_size>;

Fingerprint fingerprint_of(std::span<const std::byte> bytes, const FingerprintKey& key);

// The smallest power of two of at least 64 KiB that keeps a disk of this size at no more than
// 2^20 blocks.
std::uint32_t tracking_block_size(std::uint64_t virtual_size);

std::uint64_t block_count(std::uint64_t virtual_size, std::uint32_t block_size);

// Fingerprints every block. What the reader knows to be zero is hashed without being read; the
// rest is read sequentially in large requests.
std::expected<std::vector<Fingerprint>, std::uint32_t> fingerprint_disk(Image& image, std::uint32_t block_size,
                                                                       const FingerprintKey& key);

}  // namespace vdiskd::platform::portable
