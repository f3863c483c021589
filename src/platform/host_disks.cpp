#include "platform/host_disks.h"

#ifdef _WIN32
#include "platform/virtdisk/virtdisk_backend.h"
#else
#include "platform/portable/portable_backend.h"
#endif

namespace vdiskd::platform {

const vdisk::DiskBackend& host_disks() {
#ifdef _WIN32
  static const virtdisk::VirtDiskBackend backend(win32_api());
#else
  static const portable::PortableBackend backend;
#endif
  return backend;
}

}  // namespace vdiskd::platform
