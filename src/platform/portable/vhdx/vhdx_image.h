#pragma once
// A VHDX file (fixed, dynamic or differencing) as an Image; opened through its format row.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/portable/image.h"
#include "platform/portable/vhdx/vhdx_bat.h"
#include "platform/portable/vhdx/vhdx_file_view.h"
#include "platform/portable/vhdx/vhdx_header.h"
#include "platform/portable/vhdx/vhdx_metadata.h"

namespace vdiskd::platform::portable::vhdx {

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
