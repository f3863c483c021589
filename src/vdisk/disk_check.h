#pragma once
// The sequence a backup runs on one disk, step by step, for an administrator trying a host
// out: open, size and parent, change-tracking state, the allocated ranges (what the changes
// since "*" answer), attach and physical path (where the backend attaches), the first and the
// last sector, release.

#include <cstdint>
#include <string>
#include <string_view>

#include "vdisk/disk.h"

namespace vdiskd::vdisk {

struct DiskCheckReport {
  std::string lines;   // one line per step: its name, "ok" or "FAILED", what it found, the code
  bool passed = true;  // every step passed
};

// Runs the steps on the disk at `path` through `disks`, which attaches disks to read them when
// `attaches` is set. A step that cannot run for want of an earlier one says so and fails too.
DiskCheckReport check_disk_steps(const DiskBackend& disks, std::string_view path, bool attaches);

}  // namespace vdiskd::vdisk
