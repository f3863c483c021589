#pragma once
// The ranges of a disk that may hold data, from the block tables of its whole chain alone: what a
// full copy has to read, and nothing the formats record as zero or absent.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "platform/portable/change_tracking.h"
#include "platform/portable/image.h"

namespace vdiskd::platform::portable {

// The change-tracking id whose "changes" are every range that may hold data (as VMware's
// QueryChangedDiskAreas answers for "*"): the first question of a full backup.
inline constexpr std::string_view allocated_ranges_id = "*";

// In order, adjacent ranges merged; a fixed image is one range over the whole disk.
std::expected<std::vector<ChangedRange>, std::uint32_t> allocated_ranges(Image& image);

}  // namespace vdiskd::platform::portable
