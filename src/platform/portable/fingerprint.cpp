#include "platform/portable/fingerprint.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vdiskd::platform::portable {

namespace {
constexpr std::uint32_t min_block_size = 64 * 1024;
constexpr std::uint64_t max_blocks = std::uint64_t{1} << 20;
constexpr std::size_t read_buffer_size = 8 * 1024 * 1024;

static_assert(fingerprint_key_size >= XXH3_SECRET_SIZE_MIN);

Fingerprint zero_hash(std::uint64_t length, const FingerprintKey& key) {
  // Only the last block may be shorter than block_size, so this runs at most twice per scan.
  std::vector<std::byte> zeros(length);
  return fingerprint_of(zeros, key);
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

std::expected<std::vector<Fingerprint>, std::uint32_t> fingerprint_disk(Image& image, std::uint32_t block_size,
                                                                       const FingerprintKey& key) {
  const std::uint64_t size = image.virtual_size();
  const std::uint64_t blocks = block_count(size, block_size);
  std::vector<Fingerprint> table(blocks);
  const Fingerprint full_zero = zero_hash(block_size, key);

  const std::size_t buffer_size = std::max<std::size_t>(read_buffer_size, block_size);
  auto buffer = std::make_unique<std::byte[]>(buffer_size);
  const std::uint64_t blocks_per_pass = buffer_size / block_size;

  std::uint64_t block = 0;
  while (block < blocks) {
    const std::uint64_t start = block * block_size;
    const std::uint64_t pass_blocks = std::min(blocks_per_pass, blocks - block);
    const std::uint64_t pass_end = std::min(size, start + pass_blocks * block_size);

    // Fill the buffer: zero stretches by memset, the rest by reads; remember which blocks are
    // wholly zero so their hash needs no pass over the bytes.
    std::vector<bool> all_zero(pass_blocks, true);
    std::uint64_t at = start;
    while (at < pass_end) {
      auto extent = image.extent_at(at, pass_end - at);
      if (!extent) return std::unexpected(extent.error());
      std::uint64_t len = std::min(extent->length, pass_end - at);
      if (len == 0) len = pass_end - at;  // a reader that knows nothing more: read the rest
      std::byte* dst = buffer.get() + (at - start);
      if (extent->zero) {
        // Blocks wholly inside the stretch hash as zero blocks without a look at the buffer;
        // only the parts of blocks it shares with data need their zeros in place.
        const std::uint64_t rel = at - start, end = rel + len;
        const std::uint64_t first_whole = (rel + block_size - 1) / block_size * block_size;
        const std::uint64_t after_whole = end / block_size * block_size;
        if (first_whole >= after_whole) {
          std::memset(dst, 0, len);  // no whole block inside
        } else {
          std::memset(dst, 0, first_whole - rel);
          std::memset(buffer.get() + after_whole, 0, end - after_whole);
        }
      } else {
        if (auto r = image.read(at, std::span(dst, len)); !r) return std::unexpected(r.error());
        for (std::uint64_t b = (at - start) / block_size; b <= (at + len - 1 - start) / block_size; ++b)
          all_zero[b] = false;
      }
      at += len;
    }
    for (std::uint64_t b = 0; b < pass_blocks; ++b) {
      const std::uint64_t off = b * block_size;
      const std::uint64_t len = std::min<std::uint64_t>(block_size, pass_end - start - off);
      if (all_zero[b])
        table[block + b] = len == block_size ? full_zero : zero_hash(len, key);
      else
        table[block + b] = fingerprint_of(std::span(buffer.get() + off, len), key);
    }
    block += pass_blocks;
  }
  return table;
}

}  // namespace vdiskd::platform::portable
