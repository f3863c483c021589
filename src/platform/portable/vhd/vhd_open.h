#pragma once
// What opening a VHD reads: the footer and, for a dynamic or differencing disk, the dynamic
// header.
//
// The 512-byte VHD footer: found at the end of the file, or, for a dynamic or differencing
// disk whose trailing copy is damaged, in the copy at offset 0.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/portable/fault.h"
#include "platform/portable/file/file.h"
#include "platform/portable/image.h"

namespace vdiskd::platform::portable::vhd {

struct Footer {
  std::uint64_t data_offset = 0;   // where the dynamic header is (dynamic and differencing disks)
  std::uint64_t current_size = 0;  // the virtual size in bytes
  std::uint32_t disk_type = 0;
  Guid unique_id{};
  bool trailing = true;  // false when the copy at offset 0 was used
};

// Checks the cookie, the checksum, the version, the disk type and the size of one footer image.
std::expected<Footer, Fault> parse_footer(std::span<const std::byte> bytes);

// The footer of the file, from the bytes the probe read: the trailing one if it is sound, else
// the copy at offset 0 of a dynamic or differencing disk.
std::expected<Footer, Error> read_footer(const Probe& probe);

// The 1024-byte dynamic disk header of a dynamic or differencing VHD: where the block
// allocation table is, the block size, and for a differencing disk the parent's identity and
// locators, and the parent paths those locators hold.
struct ParentLocatorEntry {
  std::uint32_t platform_code = 0;
  std::uint32_t data_length = 0;  // bytes
  std::uint64_t data_offset = 0;  // absolute file offset
};

struct DynamicHeader {
  std::uint64_t table_offset = 0;
  std::uint32_t max_table_entries = 0;
  std::uint32_t block_size = 0;   // bytes of data per block, the bitmap not included
  std::uint32_t bitmap_size = 0;  // bytes of the sector bitmap before each block, sector-padded
  Guid parent_unique_id{};
  std::array<ParentLocatorEntry, 8> locators{};
};

// Checks the cookie, checksum, version and block size of a header image, and that its table
// lies inside a file of `file_size` bytes and covers a disk of `virtual_size` bytes.
std::expected<DynamicHeader, Fault> parse_dynamic_header(std::span<const std::byte> bytes,
                                                         std::uint64_t file_size,
                                                         std::uint64_t virtual_size);

// The header the footer points at, taken from `head` (the file's first bytes) when it lies
// there. Its Faults, or File's read faults.
std::expected<DynamicHeader, Error> read_dynamic_header(const File& file, const Footer& footer,
                                                        std::span<const std::byte> head);

// The parent paths a differencing VHD stores in its parent locators, as UTF-8 text in the order
// they are tried: every relative ("W2ru") path first, then every absolute ("W2ku") one.
// Longer than any Windows path (32767 UTF-16 units): a bigger locator is damage, not a path.
inline constexpr std::uint32_t max_locator_bytes = 64 * 1024;

std::expected<std::vector<std::string>, Error> read_parent_paths(const File& file,
                                                                 const DynamicHeader& header);

}  // namespace vdiskd::platform::portable::vhd
