#pragma once
// The disk table over the VirtDisk calls: each question is one VirtualDisk operation, and the
// guest bytes are read from the disk's device once it is attached.
//
// An image can be attached only once at a time, so the requests that read one image file share
// one attachment, found by the file's identity (its volume's serial number and its 128-bit file
// id), never by its name: two names of one file share it, two files never do. The first request
// opens the disk once more and attaches it through that handle, the others wait for that and join
// it. The attachment outlives its last reader by a grace period, so that a backup reading chunk
// after chunk attaches once; then the table closes the attaching handle, which detaches the disk
// (a detach needs every other handle of the disk closed first: each reader closes its device
// handle before it lets go of the attachment).
//
// Paths: only absolute paths on a local volume (C:\..., \\?\C:\..., \\?\Volume{...}\...). A
// relative path would be taken from the service's current folder, a device name is no image
// file, and a UNC path would have the service (LocalSystem) log on with the machine's account to
// whatever server a client names: each answers as a disk that is not there, a UNC path unless its
// share is one the configuration admits (`unc_roots`).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/virtdisk/virtdisk.h"
#include "vdisk/disk.h"

namespace vdiskd::platform::virtdisk {

class AttachmentTable;

struct VirtDiskOptions {
  // How long an attachment stays after its last reader has been released.
  std::chrono::milliseconds attachment_grace{30000};
  // The pause before the one more try of an attach refused as in use (32) right after this
  // table detached the same file: Windows may finish a detach after CloseHandle has returned.
  std::chrono::milliseconds reattach_pause{500};
  // The shares (\\server\share) under which UNC paths are opened; none by default.
  std::vector<std::string> unc_roots;
  // The host path of an image file, for reading its allocation tables; the path itself when unset.
  std::function<std::filesystem::path(std::string_view)> image_file;
};

class VirtDiskBackend final : public vdisk::DiskBackend {
 public:
  explicit VirtDiskBackend(VirtDiskApi& api, VirtDiskOptions options = {});
  ~VirtDiskBackend() override;
  // OpenVirtualDisk with version-3 parameters carrying the read-only choice; a read-only open
  // refused as in use (a running virtual machine's disk) is made again for information only.
  std::expected<std::unique_ptr<vdisk::Disk>, vdisk::DiskError> open(std::string_view path,
                                                                     vdisk::Access access) const override;

  // Whether the backend opens a path at all (see above).
  bool admits(std::string_view path) const;

 private:
  VirtDiskApi* api_;
  VirtDiskOptions options_;
  std::shared_ptr<AttachmentTable> attachments_;  // shared with the readers, which may outlive a lookup
};

}  // namespace vdiskd::platform::virtdisk
