/*
 * Finds how far a stretch of equal bits reaches in a block's bitmap, through a one-window cache.
 * run_at has load bring in the window holding the first sector, then scans the buffer, bytewise
 * where it can. A run stops at the window's end, so its count can fall short of the real run and
 * the caller asks again from there.
 */
#include "platform/portable/vhd/vhd_sector_bitmap.h"

#include <algorithm>
#include <span>

namespace vdiskd::platform::portable::vhd {

std::expected<void, Error> SectorBitmap::load(const File& file, std::uint64_t bitmap_offset,
                                              std::uint32_t bitmap_size, std::uint32_t window) {
  if (cached_offset_ == bitmap_offset && cached_window_ == window) return {};
  // Forget the old window before reading: a failed read may leave bits_ partly overwritten, and
  // the old key would still match it.
  cached_offset_ = ~std::uint64_t{0};
  // The whole window at once: sequential reads through a block then cost one read of its bitmap.
  const std::uint32_t bytes = std::min(window_bytes, bitmap_size - window * window_bytes);
  auto out = std::as_writable_bytes(std::span(bits_)).first(bytes);
  if (auto r = file.read_exact(bitmap_offset + std::uint64_t{window} * window_bytes, out); !r)
    return std::unexpected(r.error());
  cached_offset_ = bitmap_offset;
  cached_window_ = window;
  return {};
}

std::expected<SectorRun, Error> SectorBitmap::run_at(const File& file, std::uint64_t bitmap_offset,
                                                     std::uint32_t bitmap_size, std::uint32_t sector,
                                                     std::uint32_t max_sectors) {
  const std::uint32_t window = sector / window_sectors;
  std::uint32_t first = sector % window_sectors;
  // The last bit to look at, inside this window: sector 32760 with max_sectors 100 gives 32767, so
  // at most 8 sectors are reported.
  const std::uint32_t last = std::min<std::uint64_t>(std::uint64_t{first} + max_sectors, window_sectors) - 1;
  if (auto r = load(file, bitmap_offset, bitmap_size, window); !r) return std::unexpected(r.error());

  auto bit = [&](std::uint32_t s) { return (bits_[s / 8] & (0x80u >> (s % 8))) != 0; };
  SectorRun run{bit(first), 0};
  const std::uint8_t same = run.present ? 0xFF : 0x00;
  std::uint32_t s = first;
  while (s <= last) {
    // A whole byte of equal bits passes eight sectors at once; near the end of the range the scan
    // goes back to single bits.
    if (s % 8 == 0 && s + 7 <= last && bits_[s / 8] == same) {
      s += 8;
    } else if (bit(s) == run.present) {
      ++s;
    } else {
      break;
    }
  }
  run.count = s - first;
  return run;
}

}  // namespace vdiskd::platform::portable::vhd
