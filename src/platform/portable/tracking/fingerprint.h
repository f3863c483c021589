#pragma once
// Block fingerprints of a disk's guest view: one 128-bit XXH3 per block, keyed with a secret of
// the disk's record, so a guest that knows a block's content cannot aim a write at its fingerprint.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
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

// The most blocks one table holds: room for a disk grown 16-fold after tracking chose its block
// size, and a bound on what a scan allocates (256 MiB).
inline constexpr std::uint64_t max_table_blocks = std::uint64_t{1} << 24;

// Another reader of the same disk for one more scan thread, since a reader serves one thread at
// a time; null when there is none, and that thread stays out.
using ReaderSource = std::function<std::unique_ptr<Image>()>;

struct ScanThreads {
  unsigned count = 1;  // threads in all, the caller's own included
  ReaderSource more_readers;
};

// The processors this process may run on, at most 8: eight already read a 4 GiB disk from the
// page cache in well under the time of one `cat`, and the request workers keep the rest.
unsigned scan_thread_count();

// Fingerprints every block. What the reader knows to be zero is hashed without being read; the
// rest is read in pieces of a few MiB, by `threads.count` threads each taking the next piece.
// The further threads come from one budget for the whole process, so scans of several disks at
// once share it. A failure is that of the first failed piece; a disk of more than
// max_table_blocks blocks is Fault::too_many_blocks.
std::expected<std::vector<Fingerprint>, Error> fingerprint_disk(Image& image, std::uint32_t block_size,
                                                                const FingerprintKey& key,
                                                                const ScanThreads& threads = {});

}  // namespace vdiskd::platform::portable
