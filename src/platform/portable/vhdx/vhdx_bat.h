#pragma once
// The VHDX block allocation table, read on demand: a huge disk's BAT is never read or copied
// whole; a few recently used 4 KiB pages of it are kept.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>

#include "platform/portable/fault.h"
#include "platform/portable/vhdx/vhdx_file_view.h"
#include "platform/portable/vhdx/vhdx_metadata.h"
#include "platform/portable/vhdx/vhdx_region_table.h"

namespace vdiskd::platform::portable::vhdx {

class Bat {
 public:
  static std::expected<Bat, Fault> create(const FileView& view, const Region& region, const Metadata& meta);

  std::uint64_t chunk_ratio() const { return chunk_ratio_; }
  std::uint64_t data_block_count() const { return data_blocks_; }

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

}  // namespace vdiskd::platform::portable::vhdx
