#include "platform/portable/vhdx/vhdx_region_table.h"

#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "platform/portable/vhdx/crc32c.h"
#include "platform/portable/vhdx/vhdx_format.h"

namespace vdiskd::platform::portable::vhdx {
namespace {

// A table whose signature, checksum or entry count is wrong does not count as a copy at all.
bool table_is_valid(std::span<std::byte> table) {
  if (!signature_is(table, 0, "regi", 4)) return false;
  if (le32(table, 8) > max_region_entries) return false;
  const std::uint32_t stored = le32(table, 4);
  std::memset(table.data() + 4, 0, 4);
  const bool ok = crc32c_zero_padded(table) == stored;
  for (int i = 0; i < 4; ++i) table[4 + i] = static_cast<std::byte>(stored >> (8 * i));
  return ok;
}

std::expected<Regions, Fault> parse_table(std::span<const std::byte> table, const FileView& view) {
  Regions regions;
  bool have_bat = false, have_metadata = false;
  const std::uint32_t count = le32(table, 8);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 16 + std::size_t{i} * 32;
    const Guid guid = guid_at(table, at);
    Region region{le64(table, at + 16), le32(table, at + 24)};
    const bool required = (le32(table, at + 28) & 1u) != 0;
    const bool is_bat = guid == bat_region_guid, is_metadata = guid == metadata_region_guid;
    if (!is_bat && !is_metadata) {
      if (required) return std::unexpected(Fault::unknown_required);
      continue;
    }
    if ((is_bat && have_bat) || (is_metadata && have_metadata)) return std::unexpected(Fault::region_table_corrupt);
    if (region.offset % MiB != 0 || region.offset < MiB || region.length % MiB != 0 || region.length == 0)
      return std::unexpected(Fault::region_table_corrupt);
    if (!view.contains(region.offset, region.length)) return std::unexpected(Fault::truncated);
    (is_bat ? regions.bat : regions.metadata) = region;
    (is_bat ? have_bat : have_metadata) = true;
  }
  if (!have_bat || !have_metadata) return std::unexpected(Fault::region_table_corrupt);
  return regions;
}

}  // namespace

std::expected<Regions, Fault> read_regions(const FileView& view) {
  // On the stack, and never cleared: every byte is read over before it is looked at; and no
  // 64 KiB block is allocated per open, whose free sends glibc's allocator to tidy its lists.
  std::array<std::byte, region_table_size> bytes;
  const std::span<std::byte> table(bytes);
  for (std::uint64_t offset : region_table_offsets) {
    if (!view.read(offset, table)) return std::unexpected(Fault::truncated);
    if (table_is_valid(table)) return parse_table(table, view);
  }
  return std::unexpected(Fault::region_table_corrupt);
}

}  // namespace vdiskd::platform::portable::vhdx
