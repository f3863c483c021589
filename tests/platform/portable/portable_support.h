#pragma once
// Helpers of the portable suite, over the qemu-made images of support/qemu_images.h: disks
// opened through the portable backend, and its answers with the platform's code of a failure.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error_codes.h"
#include "platform/portable/portable_backend.h"
#include "support/open_descriptors.h"
#include "support/qemu_images.h"
#include "support/temp_dir.h"
#include "vdisk/disk.h"

namespace vdiskd::testing {

namespace vp = vdiskd::platform;
using vp::portable::PortableBackend;
using DWORD = std::uint32_t;

// The code a failure carries; ~0 for text that is no UTF-16.
inline DWORD code_of(const vdisk::DiskError& error) {
  return error.kind == vdisk::DiskErrorKind::undecodable_text ? ~DWORD{0} : error.code;
}

struct Opened {
  DWORD code;
  std::unique_ptr<vdisk::Disk> handle;  // null when the open failed
};

inline Opened open_disk(const PortableBackend& disks, const std::filesystem::path& p, bool read_only) {
  auto disk = disks.open(p.string(), read_only ? vdisk::Access::read_only : vdisk::Access::read_write);
  if (!disk) return Opened{code_of(disk.error()), nullptr};
  return Opened{vp::ERROR_SUCCESS, std::move(*disk)};
}

struct TrackingInfo {
  DWORD code = 0;
  bool enabled = false;
  bool newer_changes = false;
  std::string id;
};

inline TrackingInfo tracking_state(vdisk::Disk* disk) {
  auto state = disk->tracking_state();
  if (!state) return TrackingInfo{code_of(state.error()), false, false, {}};
  return TrackingInfo{0, state->enabled, state->newer_changes, state->most_recent_id};
}

inline DWORD set_tracking(vdisk::Disk* disk, bool enabled) {
  auto done = disk->set_tracking(enabled);
  return done ? vp::ERROR_SUCCESS : code_of(done.error());
}

using Range = vdisk::VirtualDiskChangeRange;

struct Changes {
  DWORD code = 0;
  std::vector<Range> ranges;
};

// The changed ranges since `id` in [offset, offset + length); the whole disk by default.
inline Changes query_changes(vdisk::Disk* disk, const std::string& id, std::uint64_t offset = 0,
                             std::optional<std::uint64_t> length = std::nullopt) {
  auto size = disk->virtual_size();
  if (!size) return Changes{code_of(size.error()), {}};
  auto ranges = disk->changes_since(id, offset, length.value_or(*size - offset));
  if (!ranges) return Changes{code_of(ranges.error()), {}};
  Changes out;
  for (const auto& r : *ranges) out.ranges.push_back({r.offset, r.length});
  return out;
}

inline constexpr std::uint64_t kib = 1024;
inline constexpr std::uint64_t mib = 1024 * kib;

}  // namespace vdiskd::testing
