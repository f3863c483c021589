/*
 * Off Windows, supplies one process-wide PortableApi, built on the first call.
 */
#include "platform/virtdisk.h"

#ifndef _WIN32
#include "platform/portable/portable_api.h"
#endif

namespace vdiskd::platform {

#ifndef _WIN32
VirtDiskApi& host_api() {
  static portable::PortableApi api;
  return api;
}
#endif

}  // namespace vdiskd::platform
