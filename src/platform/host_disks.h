#pragma once
// The disk backend of this host, chosen once: VirtDisk on Windows, the portable image readers
// elsewhere. Lives for the process.

#include "vdisk/disk.h"

namespace vdiskd::platform {

const vdisk::DiskBackend& host_disks();

}  // namespace vdiskd::platform
