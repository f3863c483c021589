#pragma once
// The disk table over the VirtDisk calls: each question is one VirtualDisk operation, and the
// guest bytes are read from the disk's device once it is attached.

#include "platform/virtdisk/virtdisk.h"
#include "vdisk/disk.h"

namespace vdiskd::platform::virtdisk {

class VirtDiskBackend final : public vdisk::DiskBackend {
 public:
  explicit VirtDiskBackend(VirtDiskApi& api) : api_(&api) {}
  // OpenVirtualDisk with version-3 parameters carrying the read-only choice.
  std::expected<std::unique_ptr<vdisk::Disk>, vdisk::VirtualDiskError> open(std::string_view path,
                                                                            vdisk::Access access) const override;

 private:
  VirtDiskApi* api_;
};

}  // namespace vdiskd::platform::virtdisk
