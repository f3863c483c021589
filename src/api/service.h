#pragma once
// What the endpoints are given, fixed before the service listens and read without a lock
// afterwards: the key every request must carry, the disks they open, and the limits on what a
// request may send.

#include <string>

#include "config/settings.h"
#include "vdisk/disk.h"

namespace vdiskd::api {

struct ServiceContext {
  std::string auth_key;
  const vdisk::DiskBackend& disks;
  config::Limits limits;
};

}  // namespace vdiskd::api
