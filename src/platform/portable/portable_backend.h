#pragma once
// The disk table over the portable layer's own image readers and change tracker: a disk is an
// opened Image chain, its guest bytes are read straight from it.

#include "vdisk/disk.h"

namespace vdiskd::platform::portable {

class PortableBackend final : public vdisk::DiskBackend {
 public:
  // Codes: those of open_image (a missing file is ERROR_FILE_NOT_FOUND, a missing folder on the
  // way ERROR_PATH_NOT_FOUND, a file of no known format ERROR_VIRTDISK_NOT_VIRTUAL_DISK, ...).
  std::expected<std::unique_ptr<vdisk::Disk>, vdisk::VirtualDiskError> open(std::string_view path,
                                                                            vdisk::Access access) const override;
};

}  // namespace vdiskd::platform::portable
