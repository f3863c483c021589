#pragma once
// The platform the endpoints open their disks through, held in the shared application state
// (the host's own at start-up; tests put a scripted one there).

#include "platform/virtdisk.h"

namespace vdiskd::vdisk {

struct PlatformRef {
  platform::VirtDiskApi* api = nullptr;
};

}  // namespace vdiskd::vdisk
