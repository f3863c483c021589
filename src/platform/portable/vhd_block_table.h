#pragma once
// The block allocation table of a dynamic VHD, read on demand: a huge disk's table is never
// copied whole; one 4 KiB page of entries is kept, which serves sequential reads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "platform/portable/file.h"

namespace vdiskd::platform::portable::vhd {

class BlockTable {
 public:
  // The table must lie inside the file (checked when the header was read).
  BlockTable(std::uint64_t table_offset, std::uint32_t entries) : table_offset_(table_offset), entries_(entries) {}

  // The sector number where `block` starts in the file, or unused_block. `block` < entries.
  std::expected<std::uint32_t, std::uint32_t> entry(const File& file, std::uint32_t block);

 private:
  static constexpr std::uint32_t page_entries = 1024;
  std::uint64_t table_offset_;
  std::uint32_t entries_;
  std::uint32_t cached_page_ = 0xFFFFFFFF;
  std::array<std::byte, page_entries * 4> page_{};
};

}  // namespace vdiskd::platform::portable::vhd
