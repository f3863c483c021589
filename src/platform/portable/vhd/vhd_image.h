#pragma once
// A VHD file as an Image, and the sector bitmaps a differencing one reads through.
//
// The sector bitmaps of a differencing VHD: which sectors of an allocated block the child holds
// (bit set) and which still come from the parent. Bits are MSB first: bit 7 of byte 0 is the
// block's first sector. One 4 KiB window of one block's bitmap is kept.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "platform/portable/file/file.h"
#include "platform/portable/vhd/vhd_open.h"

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

// A VHD file as an Image: fixed (data, then the footer), dynamic (blocks through the block
// allocation table, unallocated blocks read as zeros) or differencing (sectors the child does
// not hold come from the parent image).
// The row of the format table that recognises and opens VHD files.
extern const ImageFormat format;

// The block allocation table of a dynamic VHD, read on demand: a huge disk's table is never
// copied whole; one 4 KiB page of entries is kept, which serves sequential reads.
class BlockTable {
 public:
  // The table must lie inside the file (checked when the header was read).
  BlockTable(std::uint64_t table_offset, std::uint32_t entries) : table_offset_(table_offset), entries_(entries) {}

  // The sector number where `block` starts in the file, or unused_block. `block` < entries.
  std::expected<std::uint32_t, Error> entry(const File& file, std::uint32_t block);

 private:
  static constexpr std::uint32_t page_entries = 1024;
  std::uint64_t table_offset_;
  std::uint32_t entries_;
  std::uint32_t cached_page_ = 0xFFFFFFFF;
  std::array<std::byte, page_entries * 4> page_{};
};

class VhdImage final : public Image {
 public:
  // `header` for dynamic and differencing disks; `parent` may be null for a differencing disk
  // opened for information only, and then reads that need it fail.
  VhdImage(File file, const Footer& footer, std::optional<DynamicHeader> header,
           std::unique_ptr<Image> parent, std::optional<ParentLocation> parent_location);

  DiskType disk_type() const override;
  std::uint64_t virtual_size() const override { return footer_.current_size; }
  std::uint32_t block_size() const override { return header_ ? header_->block_size : 0; }
  Guid linkage_id() const override { return footer_.unique_id; }
  std::expected<void, Error> read(std::uint64_t offset, std::span<std::byte> out) override;
  std::expected<Extent, Error> extent_at(std::uint64_t offset, std::uint64_t max_length) override;
  std::expected<vdisk::GuestStretch, Error> stretch_at(std::uint64_t offset, std::uint64_t max_length) override;
  const ParentLocation* parent_location() const override {
    return parent_location_ ? &*parent_location_ : nullptr;
  }
  const File& file() const override { return file_; }

 private:
  // Where a stretch of the guest view comes from.
  enum class Source { zero, file, parent };
  struct Piece {
    Source source = Source::zero;
    std::uint64_t length = 0;
    std::uint64_t file_offset = 0;  // for Source::file
  };
  std::expected<Piece, Error> piece_at(std::uint64_t offset, std::uint64_t max_length);
  std::expected<Piece, Error> joined_piece_at(std::uint64_t offset, std::uint64_t max_length);
  std::expected<void, Error> read_piece(const Piece& piece, std::uint64_t offset, std::span<std::byte> out);
  std::expected<Extent, Error> parent_extent(std::uint64_t offset, std::uint64_t max_length);

  File file_;
  Footer footer_;
  std::optional<DynamicHeader> header_;
  std::unique_ptr<Image> parent_;
  std::optional<ParentLocation> parent_location_;
  std::optional<BlockTable> table_;
  SectorBitmap bitmap_;
};

}  // namespace vdiskd::platform::portable::vhd
