#pragma once
// The VHDX region table: where the BAT and the metadata region lie.

#include <cstdint>
#include <expected>

#include "platform/portable/fault.h"
#include "platform/portable/vhdx/vhdx_file_view.h"

namespace vdiskd::platform::portable::vhdx {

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

}  // namespace vdiskd::platform::portable::vhdx
