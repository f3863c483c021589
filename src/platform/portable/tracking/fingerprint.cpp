#include "platform/portable/tracking/fingerprint.h"

#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "platform/portable/tracking/processors.h"

namespace vdiskd::platform::portable {

namespace {
constexpr std::uint32_t min_block_size = 64 * 1024;
constexpr std::uint64_t max_blocks = std::uint64_t{1} << 20;
// One read, and all a scan thread holds: blocks larger than this are hashed a piece at a time.
constexpr std::size_t piece_size = 8 * 1024 * 1024;
constexpr unsigned max_scan_threads = 8;

static_assert(fingerprint_key_size >= XXH3_SECRET_SIZE_MIN);

using HashState = std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)>;

HashState new_hash_state() {
  HashState state(XXH3_createState(), XXH3_freeState);
  if (!state) throw std::bad_alloc();
  return state;
}

// The fingerprint of `length` zero bytes, fed from a small buffer however large the block.
Fingerprint zero_fingerprint(std::uint64_t length, const FingerprintKey& key) {
  static constexpr std::array<std::byte, 64 * 1024> zeros{};
  HashState state = new_hash_state();
  XXH3_128bits_reset_withSecret(state.get(), key.data(), key.size());
  for (std::uint64_t left = length; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    XXH3_128bits_update(state.get(), zeros.data(), n);
    left -= n;
  }
  const XXH128_hash_t h = XXH3_128bits_digest(state.get());
  return Fingerprint{h.low64, h.high64};
}

// Further scan threads in use across the process, against one budget.
std::atomic<unsigned> spares_in_use{0};

unsigned take_spares(unsigned wanted) {
  const unsigned budget = scan_thread_count() - 1;
  unsigned used = spares_in_use.load();
  for (;;) {
    const unsigned n = used >= budget ? 0 : std::min(wanted, budget - used);
    if (n == 0) return 0;
    if (spares_in_use.compare_exchange_weak(used, used + n)) return n;
  }
}

// What the threads of one scan share: the work, cut into units taken in turn, and the table.
// A unit is a piece's worth of whole blocks, or one block when a block is larger than a piece.
struct Scan {
  Scan(std::uint64_t size, std::uint32_t block_size, const FingerprintKey& key, std::vector<Fingerprint>& table)
      : size(size),
        block_size(block_size),
        blocks(table.size()),
        key(key),
        full_zero(zero_fingerprint(block_size, key)),
        table(table),
        blocks_per_unit(block_size <= piece_size ? piece_size / block_size : 1),
        units((blocks + blocks_per_unit - 1) / blocks_per_unit) {}

  const std::uint64_t size;
  const std::uint32_t block_size;
  const std::uint64_t blocks;
  const FingerprintKey& key;
  const Fingerprint full_zero;
  std::vector<Fingerprint>& table;
  const std::uint64_t blocks_per_unit;
  const std::uint64_t units;

  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::uint64_t failed_unit = std::numeric_limits<std::uint64_t>::max();
  Error error = Fault::internal;

  void fail(std::uint64_t unit, Error cause) {
    std::lock_guard lock(mutex);
    if (unit < failed_unit) {
      failed_unit = unit;
      error = cause;
    }
    failed = true;
  }
};

// One thread's share of a scan, over its own reader and buffer.
class ScanThread {
 public:
  ScanThread(Scan& scan, Image& image)
      : scan_(scan), image_(image), buffer_(new std::byte[piece_size]), state_(new_hash_state()) {}

  void run() {
    while (!scan_.failed) {
      const std::uint64_t unit = scan_.next.fetch_add(1);
      if (unit >= scan_.units) return;
      auto done = scan_.block_size <= piece_size ? blocks_in_piece(unit) : one_large_block(unit);
      if (!done) scan_.fail(unit, done.error());
    }
  }

 private:
  // Guest bytes of [start, end) into the buffer. With `all_zero` (one flag per block, blocks
  // counted from `start`), a block wholly inside a zero stretch keeps its flag and gets no
  // zeros written: its fingerprint is known without a look at the bytes.
  std::expected<void, Error> fill(std::uint64_t start, std::uint64_t end, std::vector<bool>* all_zero) {
    const std::uint64_t block_size = scan_.block_size;
    std::uint64_t at = start;
    while (at < end) {
      auto extent = image_.extent_at(at, end - at);
      if (!extent) return std::unexpected(extent.error());
      std::uint64_t len = std::min(extent->length, end - at);
      if (len == 0) len = end - at;  // a reader that knows nothing more: read the rest
      const std::uint64_t rel = at - start, rel_end = rel + len;
      std::byte* dst = buffer_.get() + rel;
      if (!extent->zero) {
        if (auto r = image_.read(at, std::span(dst, len)); !r) return std::unexpected(r.error());
        if (all_zero)
          for (std::uint64_t b = rel / block_size; b <= (rel_end - 1) / block_size; ++b) (*all_zero)[b] = false;
      } else if (!all_zero) {
        std::memset(dst, 0, len);
      } else {
        // Only the parts of blocks the stretch shares with data need their zeros in place.
        const std::uint64_t first_whole = (rel + block_size - 1) / block_size * block_size;
        const std::uint64_t after_whole = rel_end / block_size * block_size;
        if (first_whole >= after_whole) {
          std::memset(dst, 0, len);
        } else {
          std::memset(dst, 0, first_whole - rel);
          std::memset(buffer_.get() + after_whole, 0, rel_end - after_whole);
        }
      }
      at += len;
    }
    return {};
  }

  Fingerprint zero_block(std::uint64_t length) const {
    return length == scan_.block_size ? scan_.full_zero : zero_fingerprint(length, scan_.key);
  }

  std::expected<void, Error> blocks_in_piece(std::uint64_t unit) {
    const std::uint64_t first = unit * scan_.blocks_per_unit;
    const std::uint64_t count = std::min(scan_.blocks_per_unit, scan_.blocks - first);
    const std::uint64_t start = first * scan_.block_size;
    const std::uint64_t end = std::min(scan_.size, start + count * scan_.block_size);
    all_zero_.assign(count, true);
    if (auto r = fill(start, end, &all_zero_); !r) return r;
    for (std::uint64_t b = 0; b < count; ++b) {
      const std::uint64_t off = b * scan_.block_size;
      const std::uint64_t len = std::min<std::uint64_t>(scan_.block_size, end - start - off);
      scan_.table[first + b] =
          all_zero_[b] ? zero_block(len) : fingerprint_of(std::span(buffer_.get() + off, len), scan_.key);
    }
    return {};
  }

  std::expected<void, Error> one_large_block(std::uint64_t block) {
    const std::uint64_t start = block * scan_.block_size;
    const std::uint64_t end = std::min<std::uint64_t>(scan_.size, start + scan_.block_size);
    auto extent = image_.extent_at(start, end - start);
    if (!extent) return std::unexpected(extent.error());
    if (extent->zero && extent->length >= end - start) {
      scan_.table[block] = zero_block(end - start);
      return {};
    }
    XXH3_128bits_reset_withSecret(state_.get(), scan_.key.data(), scan_.key.size());
    for (std::uint64_t at = start; at < end;) {
      const std::uint64_t piece_end = std::min<std::uint64_t>(end, at + piece_size);
      if (auto r = fill(at, piece_end, nullptr); !r) return r;
      XXH3_128bits_update(state_.get(), buffer_.get(), piece_end - at);
      at = piece_end;
    }
    const XXH128_hash_t h = XXH3_128bits_digest(state_.get());
    scan_.table[block] = Fingerprint{h.low64, h.high64};
    return {};
  }

  Scan& scan_;
  Image& image_;
  std::unique_ptr<std::byte[]> buffer_;
  HashState state_;
  std::vector<bool> all_zero_;
};

// A thread's whole part. A further thread that cannot get its memory leaves the work to the
// others; the caller's own thread cannot, and fails the scan. A thread stopped halfway through a
// unit fails it too, since that unit's blocks would go without fingerprints. Nothing escapes a
// thread: that would end the process.
void take_part(Scan& scan, Image& image, bool callers_own) {
  std::optional<ScanThread> part;
  try {
    part.emplace(scan, image);
  } catch (...) {
    if (callers_own) scan.fail(0, Fault::no_memory);
    return;
  }
  try {
    part->run();
  } catch (...) {
    scan.fail(0, Fault::no_memory);
  }
}
}  // namespace

Fingerprint fingerprint_of(std::span<const std::byte> bytes, const FingerprintKey& key) {
  const XXH128_hash_t h = XXH3_128bits_withSecret(bytes.data(), bytes.size(), key.data(), key.size());
  return Fingerprint{h.low64, h.high64};
}

std::uint32_t tracking_block_size(std::uint64_t virtual_size) {
  std::uint64_t size = min_block_size;
  while (size < (std::uint64_t{1} << 31) && block_count(virtual_size, static_cast<std::uint32_t>(size)) > max_blocks)
    size <<= 1;
  return static_cast<std::uint32_t>(size);
}

std::uint64_t block_count(std::uint64_t virtual_size, std::uint32_t block_size) {
  return virtual_size / block_size + (virtual_size % block_size != 0 ? 1 : 0);
}

unsigned scan_thread_count() {
  return std::clamp(usable_processors(), 1u, max_scan_threads);
}

std::expected<std::vector<Fingerprint>, Error> fingerprint_disk(Image& image, std::uint32_t block_size,
                                                                const FingerprintKey& key,
                                                                const ScanThreads& threads) {
  const std::uint64_t size = image.virtual_size();
  if (block_count(size, block_size) > max_table_blocks) return fail(Fault::too_many_blocks);
  std::vector<Fingerprint> table(block_count(size, block_size));
  Scan scan(size, block_size, key, table);

  const std::uint64_t useful = std::min<std::uint64_t>(threads.count, scan.units);
  const unsigned spares = threads.more_readers && useful > 1 ? take_spares(static_cast<unsigned>(useful - 1)) : 0;
  {
    std::vector<std::jthread> helpers;
    try {
      for (unsigned i = 0; i < spares; ++i)
        helpers.emplace_back([&scan, &threads] {
          std::unique_ptr<Image> reader;
          try {
            reader = threads.more_readers();
          } catch (...) {
            return;  // no reader, no part: the other threads take the work
          }
          if (reader) take_part(scan, *reader, false);
        });
    } catch (const std::system_error&) {
      // fewer threads than asked for: the ones running share the work
    }
    take_part(scan, image, true);
  }
  spares_in_use -= spares;
  if (scan.failed) return std::unexpected(scan.error);
  return table;
}

}  // namespace vdiskd::platform::portable
