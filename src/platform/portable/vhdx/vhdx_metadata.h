#pragma once
// The VHDX metadata region: the table of items and the items this reader knows.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/portable/image.h"
#include "platform/portable/fault.h"
#include "platform/portable/vhdx/vhdx_file_view.h"
#include "platform/portable/vhdx/vhdx_region_table.h"

namespace vdiskd::platform::portable::vhdx {

struct ParentLocator {
  Guid linkage{};
  std::optional<Guid> linkage2;
  std::vector<std::string> paths;  // relative_path, volume_path, absolute_win32_path: those present, in that order
};

struct Metadata {
  std::uint32_t block_size = 0;
  bool leave_block_allocated = false;
  bool has_parent = false;
  std::uint64_t virtual_size = 0;
  std::uint32_t logical_sector_size = 0;
  std::uint32_t physical_sector_size = 0;
  std::optional<Guid> page83;
  ParentLocator parent;  // filled when has_parent
};

std::expected<Metadata, Fault> read_metadata(const FileView& view, const Region& region);

// "{83ed0ec3-24c8-49a6-a959-5e4bf1288bfb}" (braces optional, any case) as stored bytes.
std::optional<Guid> parse_guid_text(std::string_view text);

}  // namespace vdiskd::platform::portable::vhdx
