#pragma once
// The disk table over the portable layer's own image readers and change tracker: a disk is an
// opened Image chain, its guest bytes are read straight from it.

#include <utility>

#include "vdisk/disk.h"
#include "vdisk/disk_roots.h"

namespace vdiskd::platform::portable {

class PortableBackend final : public vdisk::DiskBackend {
 public:
  // `roots`: the folders the parents of a differencing disk may lie in (the disk itself is
  // checked at the path step, vdisk::ConfinedBackend); a parent elsewhere answers as a disk that
  // is not there. None: anywhere.
  explicit PortableBackend(vdisk::DiskRoots roots = {}) : roots_(std::move(roots)) {}

  // Fails with open_image's faults, translated by the one table of fault.cpp (a missing file or
  // a missing folder on the way keeps its meaning: no such disk).
  std::expected<std::unique_ptr<vdisk::Disk>, vdisk::DiskError> open(std::string_view path,
                                                                            vdisk::Access access) const override;

 private:
  vdisk::DiskRoots roots_;
};

}  // namespace vdiskd::platform::portable
