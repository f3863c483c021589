#include "platform/virtdisk/virtdisk_backend.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/virtdisk/disk_errors.h"
#include "platform/virtdisk/virtual_disk.h"
#include "platform/wide_text.h"

namespace vdiskd::platform::virtdisk {

namespace {

using vdisk::DiskError;

// The Win32 file calls of a device read, by the names a failure is reported with.
constexpr std::string_view seek_call = "SetFilePointerEx";
constexpr std::string_view read_call = "ReadFile";
constexpr std::string_view open_call = "CreateFileW";

// The owner of one open handle of an attached disk's device; closing happens exactly once.
class DeviceHandle {
 public:
  DeviceHandle(VirtDiskApi& api, HANDLE handle) : api_(&api), handle_(handle) {}
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;
  DeviceHandle(DeviceHandle&& other) noexcept
      : api_(other.api_), handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  DeviceHandle& operator=(DeviceHandle&&) = delete;
  ~DeviceHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) (void)api_->CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  VirtDiskApi* api_;
  HANDLE handle_;
};

// A disk device reads whole sectors at sector boundaries only, and refuses any other read. 4096
// is a whole number of sectors on disks of 512-byte and of 4 KiB sectors alike.
inline constexpr std::uint64_t device_alignment = 4096;
// The smallest sector: a disk's virtual size is a whole number of its sectors, so a read that
// ends at the end of the disk still ends on a sector boundary.
inline constexpr std::uint64_t smallest_sector = 512;
// The size of the HTTP layer's body buffer: one device read never asks for more.
inline constexpr std::size_t device_buffer_size = 16384;

}  // namespace

// One attached disk, shared by the requests that read it.
struct Attachment {
  enum class State { attaching, attached, failed, detaching };
  std::u16string key;
  State state = State::attaching;
  std::size_t users = 1;                 // the requests that attach, wait for or read it
  std::optional<VirtualDisk> disk;       // the table's handle that attached it, once attached
  std::string device_path;               // its physical disk
  std::uint64_t virtual_size = 0;        // the device ends there
  std::optional<DiskError> failure;      // why it could not be attached
};

class AttachmentTable : public std::enable_shared_from_this<AttachmentTable> {
 public:
  // A request's share of an attachment; releasing the last share detaches the disk.
  class Share {
   public:
    Share(std::shared_ptr<AttachmentTable> table, std::shared_ptr<Attachment> attachment)
        : table_(std::move(table)), attachment_(std::move(attachment)) {}
    Share(Share&&) noexcept = default;
    Share& operator=(Share&&) = delete;
    ~Share() {
      if (attachment_) table_->release(std::move(attachment_));
    }
    const Attachment& operator*() const { return *attachment_; }
    const Attachment* operator->() const { return attachment_.get(); }

   private:
    std::shared_ptr<AttachmentTable> table_;
    std::shared_ptr<Attachment> attachment_;
  };

  // The disk at `path` (whose name is `key`) attached: by a read-only handle of the table's own
  // when no other request has it attached or is attaching it, else the attachment being made or
  // made already. A failure of the attach reaches every request that waited for it.
  std::expected<Share, DiskError> share(VirtDiskApi& api, std::string_view path, const std::u16string& key) {
    std::unique_lock lock(mutex_);
    for (;;) {
      auto found = attachments_.find(key);
      if (found == attachments_.end()) break;
      std::shared_ptr<Attachment> attachment = found->second;
      if (attachment->state == Attachment::State::detaching) {  // gone in a moment: attach anew
        changed_.wait(lock);
        continue;
      }
      ++attachment->users;
      changed_.wait(lock, [&] { return attachment->state != Attachment::State::attaching; });
      if (attachment->state == Attachment::State::failed) return std::unexpected(*attachment->failure);
      return Share(shared_from_this(), std::move(attachment));
    }
    auto attachment = std::make_shared<Attachment>();
    attachment->key = key;
    attachments_.emplace(key, attachment);
    lock.unlock();

    auto attached = attach(api, path, *attachment);
    lock.lock();
    if (!attached) {
      attachment->state = Attachment::State::failed;
      attachment->failure = attached.error();
      attachments_.erase(key);
      changed_.notify_all();
      return std::unexpected(attached.error());
    }
    attachment->state = Attachment::State::attached;
    changed_.notify_all();
    return Share(shared_from_this(), std::move(attachment));
  }

 private:
  // The size first, so that a disk whose size cannot be read is never attached. On failure
  // the handle is closed here, which also ends an attachment made.
  static std::expected<void, DiskError> attach(VirtDiskApi& api, std::string_view path, Attachment& attachment) {
    auto opened = VirtualDisk::open(api, path, true);
    if (!opened) return std::unexpected(disk_error(opened.error(), "OpenVirtualDisk"));
    VirtualDisk& disk = *opened;
    auto size = disk.get_virtual_size();
    if (!size) return std::unexpected(disk_error(size.error(), "GetVirtualDiskInformation"));
    if (auto attached = disk.attach(); !attached)
      return std::unexpected(disk_error(attached.error(), "AttachVirtualDisk"));
    auto device_path = disk.get_physical_path();
    if (!device_path) return std::unexpected(disk_error(device_path.error(), "GetVirtualDiskPhysicalPath"));
    attachment.virtual_size = *size;
    attachment.device_path = std::move(*device_path);
    attachment.disk = std::move(disk);
    return {};
  }

  // The last share closes the attaching handle, which detaches the disk; until it is closed the
  // key stays taken, so that no other request tries to attach the image while it is attached.
  void release(std::shared_ptr<Attachment> attachment) {
    std::unique_lock lock(mutex_);
    if (--attachment->users > 0) return;
    attachment->state = Attachment::State::detaching;
    lock.unlock();
    attachment->disk.reset();
    lock.lock();
    attachments_.erase(attachment->key);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::u16string, std::shared_ptr<Attachment>> attachments_;
};

namespace {

// Reads the attached disk's device with synchronous SetFilePointerEx and ReadFile calls. Each read
// covers the aligned span around the bytes asked for, through one buffer, and hands out just
// those bytes; what is left in the buffer serves the next read, so a range read on from an odd
// offset costs no more device reads than an aligned one. No read goes past the end of the disk:
// the device refuses a read that does, rather than giving a short count.
class DeviceReader final : public vdisk::GuestReader {
 public:
  DeviceReader(VirtDiskApi& api, AttachmentTable::Share attachment, DeviceHandle device)
      : api_(&api),
        end_(attachment->virtual_size - attachment->virtual_size % smallest_sector),
        buffer_(std::make_unique<char[]>(device_buffer_size)),
        attachment_(std::move(attachment)),
        device_(std::move(device)) {}

  std::expected<void, DiskError> seek(std::uint64_t offset) override {
    position_ = offset;
    if (buffered(offset) || offset >= end_) return {};  // past the end: nothing to read, nowhere to move
    buffered_ = 0;
    return move_device_to(offset - offset % device_alignment);
  }

  std::expected<std::size_t, DiskError> read(std::span<char> out) override {
    if (out.empty()) return 0;
    if (!buffered(position_)) {
      if (position_ >= end_) return 0;  // the disk ends before the position
      if (auto filled = fill(out.size()); !filled) return std::unexpected(filled.error());
      if (!buffered(position_)) return 0;
    }
    const std::size_t skip = static_cast<std::size_t>(position_ - buffer_start_);
    const std::size_t n = std::min(out.size(), buffered_ - skip);
    std::memcpy(out.data(), buffer_.get() + skip, n);
    position_ += n;
    return n;
  }

  std::optional<std::string> device_path() const override { return attachment_->device_path; }

 private:
  bool buffered(std::uint64_t offset) const {
    return offset >= buffer_start_ && offset - buffer_start_ < buffered_;
  }

  std::expected<void, DiskError> move_device_to(std::uint64_t aligned) {
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(aligned);
    if (api_->SetFilePointerEx(device_.get(), distance, nullptr, FILE_BEGIN) == FALSE)
      return std::unexpected(device_error(seek_call, api_->GetLastError()));
    device_position_ = aligned;
    return {};
  }

  // Reads the aligned span that covers `wanted` bytes from the position, up to the buffer's size
  // and never past the end of the disk (the position lies before it).
  std::expected<void, DiskError> fill(std::size_t wanted) {
    const std::uint64_t start = position_ - position_ % device_alignment;
    const std::uint64_t end = position_ + std::min(wanted, device_buffer_size);
    const std::uint64_t span = std::min<std::uint64_t>(
        {(end - start + device_alignment - 1) / device_alignment * device_alignment, device_buffer_size, end_ - start});
    if (device_position_ != start)
      if (auto moved = move_device_to(start); !moved) return moved;
    buffered_ = 0;
    DWORD got = 0;
    if (api_->ReadFile(device_.get(), buffer_.get(), static_cast<DWORD>(span), &got, nullptr) == FALSE)
      return std::unexpected(device_error(read_call, api_->GetLastError()));
    buffer_start_ = start;
    buffered_ = std::min<std::size_t>(got, static_cast<std::size_t>(span));  // never more than asked
    device_position_ = start + buffered_;
    return {};
  }

  VirtDiskApi* api_;
  std::uint64_t end_;                  // the end of the disk, on a sector boundary
  std::uint64_t position_ = 0;         // the guest offset of the next byte handed out
  std::uint64_t device_position_ = 0;  // where the device's file pointer stands
  std::uint64_t buffer_start_ = 0;     // the guest offset of the buffer's first byte
  std::size_t buffered_ = 0;           // bytes of the buffer that hold device bytes
  std::unique_ptr<char[]> buffer_;
  // Members go in reverse order of release: the device handle first, then the share of the
  // attachment, whose last release detaches the disk once no device handle is left open.
  AttachmentTable::Share attachment_;
  DeviceHandle device_;
};

class VirtDiskDisk final : public vdisk::Disk {
 public:
  VirtDiskDisk(VirtDiskApi& api, std::shared_ptr<AttachmentTable> attachments, std::string_view path,
               VirtualDisk disk)
      : api_(&api),
        attachments_(std::move(attachments)),
        path_(path),
        key_(attachment_key(path)),
        disk_(std::move(disk)) {}

  std::expected<std::uint64_t, DiskError> virtual_size() override {
    auto size = disk_->get_virtual_size();
    if (!size) return std::unexpected(disk_error(size.error()));
    return *size;
  }

  std::expected<std::optional<std::string>, DiskError> parent_path() override {
    auto parent = disk_->get_parent_location();
    if (parent) return std::optional<std::string>(std::move(*parent));
    // The platform refuses the query for a disk that has no parent.
    DiskError error = disk_error(parent.error());
    if (error.kind == vdisk::DiskErrorKind::no_parent) return std::optional<std::string>();
    return std::unexpected(error);
  }

  std::expected<RctInfo, DiskError> tracking_state() override {
    auto state = disk_->get_change_tracking_state();
    if (!state) return std::unexpected(disk_error(state.error()));
    return std::move(*state);
  }

  std::expected<void, DiskError> set_tracking(bool enabled) override {
    auto done = disk_->set_change_tracking_state(enabled);
    if (!done) return std::unexpected(disk_error(done.error()));
    return {};
  }

  std::expected<RangeList, DiskError> changes_since(std::string_view id, std::uint64_t offset,
                                                    std::uint64_t length) override {
    auto ranges = disk_->query_changes(id, offset, length);
    if (!ranges) return std::unexpected(disk_error(ranges.error()));
    return std::move(*ranges);
  }

  // Attached read-only without a drive letter (or joined to the attachment another request made),
  // then its device opened for reading by a handle of this request's own. The request's own
  // disk handle is not needed from then on.
  std::expected<std::unique_ptr<vdisk::GuestReader>, DiskError> guest_reader() override {
    auto attachment = attachments_->share(*api_, path_, key_);
    if (!attachment) return std::unexpected(attachment.error());
    HANDLE raw_device;
    {
      const std::u16string wide = to_wide((*attachment)->device_path);
      raw_device = api_->CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    }
    if (raw_device == INVALID_HANDLE_VALUE)
      return std::unexpected(device_error(open_call, api_->GetLastError()));
    auto reader = std::make_unique<DeviceReader>(*api_, std::move(*attachment), DeviceHandle(*api_, raw_device));
    disk_.reset();
    return reader;
  }

 private:
  VirtDiskApi* api_;
  std::shared_ptr<AttachmentTable> attachments_;
  std::string path_;
  std::u16string key_;
  std::optional<VirtualDisk> disk_;  // closed once a reader is made
};

}  // namespace

VirtDiskBackend::VirtDiskBackend(VirtDiskApi& api) : api_(&api), attachments_(std::make_shared<AttachmentTable>()) {}

VirtDiskBackend::~VirtDiskBackend() = default;

std::expected<std::unique_ptr<vdisk::Disk>, vdisk::DiskError> VirtDiskBackend::open(
    std::string_view path, vdisk::Access access) const {
  auto disk = VirtualDisk::open(*api_, path, access == vdisk::Access::read_only);
  if (!disk) return std::unexpected(disk_error(disk.error(), "OpenVirtualDisk"));
  return std::make_unique<VirtDiskDisk>(*api_, attachments_, path, std::move(*disk));
}

namespace {

// Windows compares names by its upcase table; these are the letters of Latin-1, Greek and
// Cyrillic, whose capitals it holds at a fixed distance. A letter outside them is compared as it
// is: two spellings of one file may then attach apart (and the second attach be refused), but
// two different files never share an attachment.
char16_t upcase(char16_t unit) {
  if (unit >= u'a' && unit <= u'z') return static_cast<char16_t>(unit - 0x20);
  if ((unit >= 0xE0 && unit <= 0xFE && unit != 0xF7) || (unit >= 0x3B1 && unit <= 0x3CB && unit != 0x3C2) ||
      (unit >= 0x430 && unit <= 0x44F))
    return static_cast<char16_t>(unit - 0x20);
  if (unit >= 0x450 && unit <= 0x45F) return static_cast<char16_t>(unit - 0x50);
  return unit;
}

}  // namespace

std::u16string attachment_key(std::string_view path) {
  std::u16string wide = to_wide(path);
  for (char16_t& unit : wide) unit = unit == u'/' ? u'\\' : upcase(unit);
  std::u16string_view rest = wide;
  std::u16string root;
  if (rest.starts_with(u"\\\\?\\UNC\\") || rest.starts_with(u"\\??\\UNC\\")) {
    root = u"\\\\";
    rest.remove_prefix(8);
  } else if (rest.starts_with(u"\\\\?\\") || rest.starts_with(u"\\??\\")) {
    rest.remove_prefix(4);
  } else if (rest.starts_with(u"\\\\")) {
    root = u"\\\\";
    rest.remove_prefix(2);
  }
  // The components, "." dropped and ".." taking the one before it away; Win32 drops the dots
  // and blanks that end a component too.
  std::vector<std::u16string_view> parts;
  while (!rest.empty()) {
    const std::size_t cut = std::min(rest.find(u'\\'), rest.size());
    std::u16string_view part = rest.substr(0, cut);
    rest.remove_prefix(std::min(cut + 1, rest.size()));
    if (part != u"." && part != u"..")
      while (!part.empty() && (part.back() == u'.' || part.back() == u' ')) part.remove_suffix(1);
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::u16string key = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) key += u'\\';
    key += parts[i];
  }
  return key;
}

}  // namespace vdiskd::platform::virtdisk
