#pragma once
// A VHDX file as an Image, and the block allocation table it reads through.
//
// The VHDX block allocation table, read on demand: a huge disk's BAT is never read or copied
// whole; a few recently used 4 KiB pages of it are kept.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "platform/portable/fault.h"
#include "platform/portable/vhdx/vhdx_log.h"
#include "platform/portable/vhdx/vhdx_open.h"

namespace vdiskd::platform::portable::vhdx {

class Bat {
 public:
  static std::expected<Bat, Fault> create(const FileView& view, const Region& region, const Metadata& meta);

  std::uint64_t chunk_ratio() const { return chunk_ratio_; }

  // Raw 64-bit entries; errors are those of reading the table.
  std::expected<std::uint64_t, Error> payload_entry(std::uint64_t block);
  std::expected<std::uint64_t, Error> bitmap_entry(std::uint64_t chunk);

 private:
  static constexpr std::size_t entries_per_page = 512;
  static constexpr std::size_t cached_pages = 8;
  struct Page {
    std::uint64_t index = ~std::uint64_t{0};
    std::array<std::uint64_t, entries_per_page> entries{};
  };

  Bat(const FileView& view, const Region& region) : view_(&view), region_(region) {}
  std::expected<std::uint64_t, Error> entry(std::uint64_t index);

  const FileView* view_;
  Region region_;
  std::uint64_t chunk_ratio_ = 0;
  std::uint64_t data_blocks_ = 0;
  std::uint64_t entry_count_ = 0;
  std::unique_ptr<std::array<Page, cached_pages>> cache_;
};

// A VHDX file (fixed, dynamic or differencing) as an Image; opened through its format row.
// The row of the format table that recognises and opens VHDX files.
extern const ImageFormat format;

class VhdxImage final : public Image {
 public:
  VhdxImage(File file, const Header& header);
  VhdxImage(const VhdxImage&) = delete;
  VhdxImage& operator=(const VhdxImage&) = delete;

  FileView& view() { return view_; }
  void set_bat(Bat bat) { bat_.emplace(std::move(bat)); }
  void set_metadata(Metadata meta) { meta_ = std::move(meta); }
  void set_parent(std::unique_ptr<Image> parent, ParentLocation location);

  DiskType disk_type() const override;
  std::uint64_t virtual_size() const override { return meta_.virtual_size; }
  std::uint32_t block_size() const override;
  // The sector size its metadata gives (512 or 4096).
  std::uint32_t logical_sector_size() const { return meta_.logical_sector_size; }
  Guid linkage_id() const override { return header_.data_write_guid; }
  std::expected<void, Error> read(std::uint64_t offset, std::span<std::byte> out) override;
  std::expected<Extent, Error> extent_at(std::uint64_t offset, std::uint64_t max_length) override;
  std::expected<vdisk::GuestStretch, Error> stretch_at(std::uint64_t offset, std::uint64_t max_length) override;
  const ParentLocation* parent_location() const override { return location_ ? &*location_ : nullptr; }
  const File& file() const override { return file_; }

 private:
  // One stretch inside one block that reads the same way.
  struct Piece {
    enum class Kind { zero, file, parent } kind = Kind::zero;
    std::uint64_t length = 0;
    std::uint64_t file_offset = 0;  // for Kind::file
  };
  std::expected<Piece, Error> piece_at(std::uint64_t offset, std::uint64_t max_length);
  // A piece with the file pieces that continue it in the file joined on.
  std::expected<Piece, Error> joined_piece_at(std::uint64_t offset, std::uint64_t max_length);
  std::expected<void, Error> read_parent(std::uint64_t offset, std::span<std::byte> out);
  std::expected<Extent, Error> parent_extent(std::uint64_t offset, std::uint64_t max_length);

  File file_;
  FileView view_;
  Header header_;
  Metadata meta_;
  std::optional<Bat> bat_;
  std::unique_ptr<Image> parent_;
  std::optional<ParentLocation> location_;
  std::uint64_t bitmap_block_ = ~std::uint64_t{0};  // the block whose sector bits are in bitmap_
  std::vector<std::byte> bitmap_;
};

}  // namespace vdiskd::platform::portable::vhdx
