#pragma once
// Block fingerprints of a disk's guest view: one 64-bit XXH3 per block.

#include <cstdint>
#include <expected>
#include <vector>

#include "platform/portable/image.h"

namespace vdiskd::platform::portable {

// The smallest power of two of at least 64 KiB that keeps a disk of this size at no more than
// 2^20 blocks.
std::uint32_t tracking_block_size(std::uint64_t virtual_size);

std::uint64_t block_count(std::uint64_t virtual_size, std::uint32_t block_size);

// Fingerprints every block. What the reader knows to be zero is hashed without being read; the
// rest is read sequentially in large requests.
std::expected<std::vector<std::uint64_t>, std::uint32_t> fingerprint_disk(Image& image, std::uint32_t block_size);

}  // namespace vdiskd::platform::portable
