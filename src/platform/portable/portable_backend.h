#pragma once
// The disk table over the portable layer's own image readers and change tracker: a disk is an
// opened Image chain, its guest bytes are read straight from it.

#include "vdisk/disk.h"

namespace vdiskd::platform::portable {

class PortableBackend final : public vdisk::DiskBackend {
 public:
  // Fails with open_image's faults, translated by the one table of fault.cpp (a missing file or
  // a missing folder on the way keeps its meaning: no such disk).
  std::expected<std::unique_ptr<vdisk::Disk>, vdisk::DiskError> open(std::string_view path,
                                                                            vdisk::Access access) const override;
};

}  // namespace vdiskd::platform::portable
