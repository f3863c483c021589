#pragma once
// What opening a VHDX file reads before any block: the header in force, the region table and
// the metadata region.
//
// The VHDX header in force: of the two copies, the valid one with the higher sequence number.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/portable/fault.h"
#include "platform/portable/file/file.h"
#include "platform/portable/image.h"
#include "platform/portable/vhdx/vhdx_log.h"

namespace vdiskd::platform::portable::vhdx {

struct Header {
  std::uint64_t sequence_number = 0;
  Guid data_write_guid{};
  LogPlace log;
  bool log_needs_replay() const;
};

// Reads and checks both copies; a damaged copy is skipped when the other is sound.
std::expected<Header, Fault> read_current_header(const File& file);

// The VHDX region table: where the BAT and the metadata region lie.
struct Region {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

struct Regions {
  Region bat;
  Region metadata;
};

// The first valid copy of the two; unknown required regions refuse the file.
std::expected<Regions, Fault> read_regions(const FileView& view);

// The VHDX metadata region: the table of items and the items this reader knows.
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
