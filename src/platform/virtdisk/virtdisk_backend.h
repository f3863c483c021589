#pragma once
// The disk table over the VirtDisk calls: each question is one VirtualDisk operation, and the
// guest bytes are read from the disk's device once it is attached.
//
// An image can be attached only once at a time, so the requests that read one disk share one
// attachment: the first opens the disk once more and attaches it through that handle, the others
// wait for that and join it, and the last to finish closes its device handle and then the
// attaching handle, which detaches the disk (a detach needs every other handle of the disk
// closed first). Each request reads through a device handle of its own.

#include <memory>
#include <string>
#include <string_view>

#include "platform/virtdisk/virtdisk.h"
#include "vdisk/disk.h"

namespace vdiskd::platform::virtdisk {

class AttachmentTable;

// The name under which Windows would find the same image file for a path: "/" taken for "\",
// repeated separators, "." and ".." folded, the \\?\ prefix dropped and letters compared
// without regard to case. Two paths with the same name share an attachment.
std::u16string attachment_key(std::string_view path);

class VirtDiskBackend final : public vdisk::DiskBackend {
 public:
  explicit VirtDiskBackend(VirtDiskApi& api);
  ~VirtDiskBackend() override;
  // OpenVirtualDisk with version-3 parameters carrying the read-only choice.
  std::expected<std::unique_ptr<vdisk::Disk>, vdisk::DiskError> open(std::string_view path,
                                                                     vdisk::Access access) const override;

 private:
  VirtDiskApi* api_;
  std::shared_ptr<AttachmentTable> attachments_;  // shared with the readers, which may outlive a lookup
};

}  // namespace vdiskd::platform::virtdisk
