/*
 * Turns block and chunk numbers into indexes of a table where a bitmap entry follows each full
 * group of chunk_ratio_ payload entries, and reads the entry through a small page cache. create
 * works out the ratio and the counts and checks that they fit the region. The two lookups check
 * their index against those counts before entry touches the file.
 */
#include "platform/portable/vhdx/vhdx_bat.h"

#include "platform/portable/vhdx/vhdx_format.h"

namespace vdiskd::platform::portable::vhdx {

std::expected<Bat, Fault> Bat::create(const FileView& view, const Region& region, const Metadata& meta) {
  Bat bat(view, region);
  // Payload blocks per bitmap block: 512-byte sectors and 2 MiB blocks give 2^32 / 2^21 = 2048. It
  // must not come out as 0, since it is divided by below.
  bat.chunk_ratio_ = sectors_per_bitmap_block * meta.logical_sector_size / meta.block_size;
  bat.data_blocks_ = (meta.virtual_size + meta.block_size - 1) / meta.block_size;
  if (meta.has_parent) {
    const std::uint64_t chunks = (bat.data_blocks_ + bat.chunk_ratio_ - 1) / bat.chunk_ratio_;
    bat.entry_count_ = chunks * (bat.chunk_ratio_ + 1);
  } else {
    // Without a parent the table ends at the last payload entry: at a ratio of 2048, 2048 blocks
    // need 2048 entries and 2049 need 2050.
    bat.entry_count_ = bat.data_blocks_ == 0 ? 0 : bat.data_blocks_ + (bat.data_blocks_ - 1) / bat.chunk_ratio_;
  }
  if (bat.entry_count_ > region.length / 8) return std::unexpected(Fault::bat_corrupt);
  return bat;
}

std::expected<std::uint64_t, Error> Bat::payload_entry(std::uint64_t block) {
  if (block >= data_blocks_) return fail(Fault::range_outside_disk);
  // Steps over the bitmap entries passed so far: at a ratio of 2048, block 2048 is at index 2049,
  // because 2048 is chunk 0's bitmap.
  return entry(block + block / chunk_ratio_);
}

std::expected<std::uint64_t, Error> Bat::bitmap_entry(std::uint64_t chunk) {
  const std::uint64_t index = chunk * (chunk_ratio_ + 1) + chunk_ratio_;
  if (index >= entry_count_) return fail(Fault::sector_bitmap_corrupt);
  return entry(index);
}

std::expected<std::uint64_t, Error> Bat::entry(std::uint64_t index) {
  const std::uint64_t page_index = index / entries_per_page;
  // Made at the first look into the table: a disk asked only for its size never needs one.
  if (!cache_) cache_ = std::make_unique<std::array<Page, cached_pages>>();
  // Each page has one possible slot, so pages 3 and 11 push each other out.
  Page& page = (*cache_)[page_index % cached_pages];
  if (page.index != page_index) {
    // The region is a whole number of MiB, so a page that starts inside it ends inside it.
    std::array<std::byte, entries_per_page * 8> bytes;
    // The slot stays invalid if the read fails.
    page.index = ~std::uint64_t{0};
    if (auto r = view_->read(region_.offset + page_index * bytes.size(), bytes); !r) return std::unexpected(r.error());
    for (std::size_t i = 0; i < entries_per_page; ++i) page.entries[i] = le64(bytes, i * 8);
    page.index = page_index;
  }
  return page.entries[index % entries_per_page];
}

}  // namespace vdiskd::platform::portable::vhdx
