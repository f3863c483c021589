#pragma once
// The sector bitmaps of a differencing VHD: which sectors of an allocated block the child holds
// (bit set) and which still come from the parent. Bits are MSB first: bit 7 of byte 0 is the
// block's first sector. One 4 KiB window of one block's bitmap is kept.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "platform/portable/file/file.h"

namespace vdiskd::platform::portable::vhd {

struct SectorRun {
  bool present = false;     // the child holds these sectors
  std::uint32_t count = 0;  // sectors from the first one asked for, all with the same bit
};

class SectorBitmap {
 public:
  // The run of equal bits from `sector` of the block whose bitmap of `bitmap_size` bytes starts
  // at `bitmap_offset` (inside the file), at most `max_sectors` long (> 0); the bitmap must
  // hold bits for sector + max_sectors.
  std::expected<SectorRun, Error> run_at(const File& file, std::uint64_t bitmap_offset,
                                         std::uint32_t bitmap_size, std::uint32_t sector,
                                         std::uint32_t max_sectors);

 private:
  static constexpr std::uint32_t window_bytes = 4096;
  static constexpr std::uint32_t window_sectors = window_bytes * 8;
  std::expected<void, Error> load(const File& file, std::uint64_t bitmap_offset, std::uint32_t bitmap_size,
                                  std::uint32_t window);

  std::uint64_t cached_offset_ = ~std::uint64_t{0};
  std::uint32_t cached_window_ = 0;
  std::array<std::uint8_t, window_bytes> bits_{};
};

}  // namespace vdiskd::platform::portable::vhd
