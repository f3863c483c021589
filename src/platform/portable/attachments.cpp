/*
 * Keeps a process-wide, mutex-guarded map from made-up device names to attachments, and ends an
 * attachment when its DiskHandle is destroyed.
 */
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/portable/handles.h"

namespace vdiskd::platform::portable {

namespace {
struct Registry {
  std::mutex mutex;
  // Weak pointers, so that the registry does not keep an attachment alive.
  std::unordered_map<std::string, std::weak_ptr<Attachment>> by_name;
  std::uint64_t next_number = 1;
};
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

std::string register_attachment(const std::shared_ptr<Attachment>& attachment) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The number only goes up, so a name is not used again after its disk is detached.
  std::string name = "\\\\.\\vdiskd\\PhysicalDrive" + std::to_string(r.next_number++);
  r.by_name.emplace(name, attachment);
  return name;
}

void unregister_attachment(const std::string& device_name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.by_name.erase(device_name);
}

std::shared_ptr<Attachment> find_attachment(const std::string& device_name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.by_name.find(device_name);
  // An expired attachment gives null, just like an unknown name.
  return it == r.by_name.end() ? nullptr : it->second.lock();
}

DiskHandle::~DiskHandle() {
  tracker.reset();
  if (attachment) {
    // Ends the attachment: device handles still open now fail their reads.
    attachment->attached.store(false);
    unregister_attachment(attachment->device_name);
    // Waits for a reader that holds read_mutex, so the image is not destroyed in the middle of its
    // read.
    std::lock_guard lock(attachment->read_mutex);
    attachment->image.reset();
  }
}

}  // namespace vdiskd::platform::portable
