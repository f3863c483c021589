/*
 * Looks up one table entry through a single cached page, reading the file just when the block
 * falls in another page.
 */
#include "platform/portable/vhd_block_table.h"

#include <algorithm>
#include <span>

#include "platform/portable/vhd_format.h"

namespace vdiskd::platform::portable::vhd {

std::expected<std::uint32_t, std::uint32_t> BlockTable::entry(const File& file, std::uint32_t block) {
  const std::uint32_t page = block / page_entries;
  if (page != cached_page_) {
    const std::uint32_t first = page * page_entries;
    // The last page may be short: with 1500 entries, page 1 holds 476.
    const std::uint32_t count = std::min(page_entries, entries_ - first);
    // No page counts as cached until the read has succeeded.
    cached_page_ = 0xFFFFFFFF;
    auto bytes = std::span(page_).first(std::size_t{count} * 4);
    if (auto r = file.read_exact(table_offset_ + std::uint64_t{first} * 4, bytes); !r)
      return std::unexpected(r.error());
    cached_page_ = page;
  }
  return be32(page_, std::size_t{block % page_entries} * 4);
}

}  // namespace vdiskd::platform::portable::vhd
