#pragma once
// The VirtDisk backend's one table between the codes Windows returns and the disk table's kinds
// of failure. The codes with an answer of their own keep their meaning exactly: 2 and 3 are no
// such disk, ERROR_VHD_INVALID_TYPE a disk without a parent, 0xC03A0030 an unknown
// change-tracking id. The code itself travels on in the disk error for the log.

#include <cstdint>
#include <string_view>

#include "platform/virtdisk/virtual_disk.h"
#include "vdisk/records.h"

namespace vdiskd::platform::virtdisk {

vdisk::DiskErrorKind kind_of(std::uint32_t code);

// The failure of a virtual disk call; `call` names it when the step makes several calls.
vdisk::DiskError disk_error(VirtualDiskError error, std::string_view call = {});
vdisk::DiskError disk_error(const CallError& error, std::string_view call = {});
// The failure of a Win32 file call on the attached disk's device.
vdisk::DiskError device_error(std::string_view call, std::uint32_t code);

}  // namespace vdiskd::platform::virtdisk
