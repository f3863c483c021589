#pragma once
// What the portable layer's HANDLEs point at: an open virtual disk, or a device handle on an
// attached disk. The attachment is the platform's own state (like the kernel's list of attached
// disks): named in a namespace of ours, shared by the disk handle and its device handles.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/portable/change_tracking.h"
#include "platform/portable/image.h"

namespace vdiskd::platform::portable {

struct Attachment {
  std::string device_name;  // what GetVirtualDiskPhysicalPath reports and CreateFileW opens
  std::mutex read_mutex;     // device handles of one attachment may live on other threads
  std::unique_ptr<Image> image;
  std::atomic<bool> attached{true};
};

struct HandleObject {
  enum class Kind : std::uint32_t { disk = 0x4b534944, device = 0x56454544 };  // "DISK", "DEEV"
  explicit HandleObject(Kind k) : kind(k) {}
  virtual ~HandleObject() = default;
  Kind kind;
};

struct DiskHandle final : HandleObject {
  DiskHandle() : HandleObject(Kind::disk) {}
  ~DiskHandle() override;

  std::filesystem::path path;
  bool writable = false;
  bool info_only = false;
  // Held here until attached; then owned by the attachment so device handles can outlive us.
  std::unique_ptr<Image> image;
  std::shared_ptr<Attachment> attachment;
  std::unique_ptr<ChangeTracker> tracker;
  // A state read whose answer did not fit the caller's buffer: the retry with more room gets this
  // same answer instead of reading the record (and perhaps scanning the disk) again.
  std::optional<TrackingState> state_awaiting_room;

  Image& disk_image() { return attachment ? *attachment->image : *image; }
};

struct DeviceHandle final : HandleObject {
  DeviceHandle() : HandleObject(Kind::device) {}
  std::shared_ptr<Attachment> attachment;
  std::uint64_t position = 0;
};

// The names of live attachments; a disk handle's release ends its attachment.
std::string register_attachment(const std::shared_ptr<Attachment>& attachment);
void unregister_attachment(const std::string& device_name);
std::shared_ptr<Attachment> find_attachment(const std::string& device_name);

}  // namespace vdiskd::platform::portable
