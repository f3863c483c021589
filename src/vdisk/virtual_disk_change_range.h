#pragma once
// One byte range of a virtual disk's own address space, and an ordered list of them.

#include <cstdint>
#include <vector>

namespace vdiskd::vdisk {

// No invariant: zero lengths, ranges past the end and offset + length above 2^64 - 1 are kept.
struct VirtualDiskChangeRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(VirtualDiskChangeRange, VirtualDiskChangeRange) = default;
};

using RangeList = std::vector<VirtualDiskChangeRange>;

}  // namespace vdiskd::vdisk
