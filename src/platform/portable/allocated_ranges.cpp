/*
 * Walks the disk extent by extent and collects those not marked zero.
 */
#include "platform/portable/allocated_ranges.h"

namespace vdiskd::platform::portable {

std::expected<std::vector<ChangedRange>, std::uint32_t> allocated_ranges(Image& image) {
  std::vector<ChangedRange> ranges;
  const std::uint64_t size = image.virtual_size();
  for (std::uint64_t at = 0; at < size;) {
    auto extent = image.extent_at(at, size - at);
    if (!extent) return std::unexpected(extent.error());
    // An extent of no length would leave `at` in place and loop forever.
    if (extent->length == 0) break;
    if (!extent->zero) {
      // Extents 0-4096 and 4096-8192 become one range of 8192 bytes.
      if (!ranges.empty() && ranges.back().offset + ranges.back().length == at)
        ranges.back().length += extent->length;
      else
        ranges.push_back({at, extent->length});
    }
    at += extent->length;
  }
  return ranges;
}

}  // namespace vdiskd::platform::portable
