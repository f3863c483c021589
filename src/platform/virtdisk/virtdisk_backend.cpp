#include "platform/virtdisk/virtdisk_backend.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/portable/image.h"
#include "platform/virtdisk/disk_errors.h"
#include "platform/virtdisk/virtual_disk.h"
#include "platform/wide_text.h"
#include "text/host_path.h"

namespace vdiskd::platform::virtdisk {

namespace {

using vdisk::DiskError;
using Clock = std::chrono::steady_clock;

// The Win32 file calls of a device read, by the names a failure is reported with.
constexpr std::string_view seek_call = "SetFilePointerEx";
constexpr std::string_view read_call = "ReadFile";
constexpr std::string_view open_call = "CreateFileW";

// The change-tracking id whose "changes" are every range that may hold data: the first question
// of a full backup. QueryChangesVirtualDisk knows no such id; the image's own tables answer it.
constexpr std::string_view allocated_ranges_id = "*";

// The owner of one open handle (an image file's or a device's); closing happens exactly once.
class FileHandle {
 public:
  FileHandle(VirtDiskApi& api, HANDLE handle) : api_(&api), handle_(handle) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& other) noexcept
      : api_(other.api_), handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  FileHandle& operator=(FileHandle&&) = delete;
  ~FileHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) (void)api_->CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  VirtDiskApi* api_;
  HANDLE handle_;
};

// A disk device reads whole sectors at sector boundaries only, into a buffer whose address is a
// multiple of the sector size ("File Buffering"), and refuses any other read. 4096 is a whole
// number of sectors on disks of 512-byte and of 4 KiB sectors alike.
inline constexpr std::uint64_t device_alignment = 4096;
// The smallest sector: a disk's virtual size is a whole number of its sectors, so a read that
// ends at the end of the disk still ends on a sector boundary.
inline constexpr std::uint64_t smallest_sector = 512;
// The most one device read asks for, where the range being read is that long: a physical disk
// reads far below its speed in small synchronous requests.
inline constexpr std::size_t device_buffer_size = 1 << 20;

// The alignment of a device read's buffer: the sector size the disk reports where that is a power
// of two above 4096, else 4096, a multiple of every smaller sector size.
std::size_t buffer_alignment(std::uint32_t sector_size) {
  const bool power_of_two = sector_size != 0 && (sector_size & (sector_size - 1)) == 0;
  return power_of_two && sector_size > device_alignment ? sector_size : static_cast<std::size_t>(device_alignment);
}

// A zero-filled buffer at an address aligned to `alignment`.
struct AlignedBuffer {
  AlignedBuffer(std::size_t size, std::size_t alignment)
      : alignment_(alignment), data_(static_cast<char*>(::operator new(size, std::align_val_t{alignment}))) {
    std::memset(data_, 0, size);
  }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  ~AlignedBuffer() { ::operator delete(data_, std::align_val_t{alignment_}); }
  char* get() const { return data_; }

 private:
  std::size_t alignment_;
  char* data_;
};

// The identity of an image file: its volume's serial number and its 128-bit file id
// (GetFileInformationByHandleEx, FileIdInfo), as 24 bytes. Where the file system cannot tell
// (FileIdInfo is refused), a key of its own that no other request shares.
std::string file_identity(VirtDiskApi& api, std::string_view path) {
  static std::atomic<std::uint64_t> unshared{0};
  auto own_key = [] { return "unshared " + std::to_string(++unshared); };
  HANDLE raw;
  {
    const std::u16string wide = to_wide(path);
    raw = api.CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
  }
  if (raw == INVALID_HANDLE_VALUE) return own_key();
  FileHandle file(api, raw);
  FILE_ID_INFO info;
  std::memset(&info, 0, sizeof info);
  if (api.GetFileInformationByHandleEx(file.get(), FileIdInfo, &info, sizeof info) == FALSE) return own_key();
  std::string key(sizeof info.VolumeSerialNumber + sizeof info.FileId, '\0');
  std::memcpy(key.data(), &info.VolumeSerialNumber, sizeof info.VolumeSerialNumber);
  std::memcpy(key.data() + sizeof info.VolumeSerialNumber, &info.FileId, sizeof info.FileId);
  return key;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
           return up(x) == up(y);
         });
}

}  // namespace

// One attached disk, shared by the requests that read it.
struct Attachment {
  enum class State { attaching, attached, failed, detaching };
  std::string key;
  State state = State::attaching;
  std::size_t users = 1;                 // the requests that attach, wait for or read it
  std::optional<Clock::time_point> idle_until;  // no users: detached then
  std::optional<VirtualDisk> disk;       // the table's handle that attached it, once attached
  std::string device_path;               // its physical disk
  std::uint64_t virtual_size = 0;        // the device ends there
  std::uint32_t sector_size = 0;         // the disk's logical sector, 0 when unknown
  std::optional<DiskError> failure;      // why it could not be attached
};

class AttachmentTable : public std::enable_shared_from_this<AttachmentTable> {
 public:
  AttachmentTable(VirtDiskApi& api, const VirtDiskOptions& options)
      : api_(&api), grace_(options.attachment_grace), reattach_pause_(options.reattach_pause) {}

  ~AttachmentTable() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (reaper_.joinable()) reaper_.join();
  }

  // A request's share of an attachment; releasing the last share starts its grace period.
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

  // The image file at `path` attached: by a read-only handle of the table's own when no other
  // request has it attached or is attaching it, else the attachment being made or made already.
  // A failure of the attach reaches every request that waited for it.
  std::expected<Share, DiskError> share(std::string_view path) {
    const std::string key = file_identity(*api_, path);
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
      attachment->idle_until.reset();
      changed_.wait(lock, [&] { return attachment->state != Attachment::State::attaching; });
      if (attachment->state == Attachment::State::failed) return std::unexpected(*attachment->failure);
      return Share(shared_from_this(), std::move(attachment));
    }
    auto attachment = std::make_shared<Attachment>();
    attachment->key = key;
    attachments_.emplace(key, attachment);
    const bool detached_lately = detached_.contains(key) && Clock::now() - detached_.at(key) < recent_detach;
    lock.unlock();

    auto attached = attach(path, *attachment, detached_lately);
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

  // Detaches the image file at `path` now if it is attached only for its grace period: a
  // read-write open is refused while the image is attached. Whether it was.
  bool let_go_if_idle(std::string_view path) {
    const std::string key = file_identity(*api_, path);
    std::unique_lock lock(mutex_);
    auto found = attachments_.find(key);
    if (found == attachments_.end() || found->second->users > 0 || !found->second->idle_until) return false;
    std::shared_ptr<Attachment> attachment = found->second;
    attachment->idle_until.reset();
    detach(lock, std::move(attachment));
    return true;
  }

  std::chrono::milliseconds reattach_pause() const { return reattach_pause_; }

 private:
  // A detach this long ago may still be under way when the next attach comes.
  static constexpr auto recent_detach = std::chrono::seconds{10};

  // The size first, so that a disk whose size cannot be read is never attached. On failure
  // the handle is closed here, which also ends an attachment made.
  std::expected<void, DiskError> attach(std::string_view path, Attachment& attachment, bool detached_lately) {
    // AttachVirtualDisk needs SeManageVolumePrivilege enabled in the caller's token; a service
    // account holds it, disabled. Once per process; a refusal shows at the attach.
    std::call_once(privilege_, [&] { (void)api_->EnablePrivilege(SE_MANAGE_VOLUME_NAME_TEXT); });
    auto opened = VirtualDisk::open(*api_, path, true);
    if (!opened) return std::unexpected(disk_error(opened.error(), "OpenVirtualDisk"));
    VirtualDisk& disk = *opened;
    auto size = disk.get_information(GET_VIRTUAL_DISK_INFO_SIZE);
    if (!size) return std::unexpected(disk_error(size.error(), "GetVirtualDiskInformation"));
    auto attached = disk.attach();
    if (!attached && attached.error().result == ERROR_SHARING_VIOLATION && detached_lately) {
      std::this_thread::sleep_for(reattach_pause_);
      attached = disk.attach();
    }
    if (!attached) return std::unexpected(disk_error(attached.error(), "AttachVirtualDisk"));
    auto device_path = disk.get_physical_path();
    if (!device_path) return std::unexpected(disk_error(device_path.error(), "GetVirtualDiskPhysicalPath"));
    attachment.virtual_size = size->info()->Size.VirtualSize;
    attachment.sector_size = size->info()->Size.SectorSize;
    attachment.device_path = std::move(*device_path);
    attachment.disk = std::move(disk);
    return {};
  }

  // The last share leaves the attachment for the grace period (the reaper closes it then), or
  // closes the attaching handle at once when there is none; until the handle is closed the key
  // stays taken, so that no other request tries to attach the image while it is attached.
  void release(std::shared_ptr<Attachment> attachment) {
    std::unique_lock lock(mutex_);
    if (--attachment->users > 0) return;
    if (grace_.count() > 0) {
      attachment->idle_until = Clock::now() + grace_;
      if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
      changed_.notify_all();
      return;
    }
    detach(lock, std::move(attachment));
  }

  // Called with the lock held; comes back with it held.
  void detach(std::unique_lock<std::mutex>& lock, std::shared_ptr<Attachment> attachment) {
    attachment->state = Attachment::State::detaching;
    lock.unlock();
    attachment->disk.reset();
    lock.lock();
    attachments_.erase(attachment->key);
    const auto now = Clock::now();
    std::erase_if(detached_, [&](const auto& entry) { return now - entry.second >= recent_detach; });
    detached_[attachment->key] = now;
    changed_.notify_all();
  }

  // Detaches each attachment whose grace period has run out without a new user.
  void reap() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      std::optional<Clock::time_point> next;
      std::shared_ptr<Attachment> due;
      for (const auto& [key, attachment] : attachments_) {
        if (attachment->users > 0 || !attachment->idle_until) continue;
        if (*attachment->idle_until <= Clock::now()) {
          due = attachment;
          break;
        }
        if (!next || *attachment->idle_until < *next) next = attachment->idle_until;
      }
      if (due) {
        due->idle_until.reset();
        detach(lock, std::move(due));
        continue;
      }
      if (next)
        changed_.wait_until(lock, *next);
      else
        changed_.wait(lock);
    }
    // The table goes: what is still attached is detached as the attachments are destroyed.
  }

  VirtDiskApi* api_;
  std::chrono::milliseconds grace_;
  std::chrono::milliseconds reattach_pause_;
  std::once_flag privilege_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Attachment>> attachments_;
  std::map<std::string, Clock::time_point> detached_;  // when this table last detached each file
  bool stopping_ = false;
  std::thread reaper_;
};

namespace {

// Reads the attached disk's device with synchronous SetFilePointerEx and ReadFile calls. Each read
// covers the aligned span around the bytes asked for (as far as the caller said it will read on,
// up to 1 MiB), through one sector-aligned buffer, and hands out just those bytes; what is left in
// the buffer serves the next reads, so a range read on from an odd offset costs no more device
// reads than an aligned one. No read goes past the end of the disk: the device refuses a read
// that does, rather than giving a short count.
class DeviceReader final : public vdisk::GuestReader {
 public:
  DeviceReader(VirtDiskApi& api, AttachmentTable::Share attachment, FileHandle device, std::uint64_t end)
      : api_(&api),
        end_(end),
        buffer_(device_buffer_size, buffer_alignment(attachment->sector_size)),
        attachment_(std::move(attachment)),
        device_(std::move(device)) {}

  std::expected<void, DiskError> seek(std::uint64_t offset) override {
    position_ = offset;
    planned_end_ = 0;
    if (buffered(offset) || offset >= end_) return {};  // past the end: nothing to read, nowhere to move
    buffered_ = 0;
    return move_device_to(offset - offset % device_alignment);
  }

  void will_read(std::uint64_t length) override {
    planned_end_ = length > UINT64_MAX - position_ ? UINT64_MAX : position_ + length;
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
  std::optional<std::uint64_t> device_length() const override { return end_; }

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

  // Reads the aligned span that covers `wanted` bytes from the position, or as far as the caller
  // said it will read on, up to the buffer's size and never past the end of the disk (the
  // position lies before it).
  std::expected<void, DiskError> fill(std::size_t wanted) {
    const std::uint64_t start = position_ - position_ % device_alignment;
    const std::uint64_t end = std::max(position_ + std::min(wanted, device_buffer_size), planned_end_);
    const std::uint64_t span = std::min<std::uint64_t>(
        {(std::min<std::uint64_t>(end, start + device_buffer_size) - start + device_alignment - 1) / device_alignment *
             device_alignment,
         device_buffer_size, end_ - start});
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
  std::uint64_t planned_end_ = 0;      // where the caller said its reads from the position go on to
  std::uint64_t device_position_ = 0;  // where the device's file pointer stands
  std::uint64_t buffer_start_ = 0;     // the guest offset of the buffer's first byte
  std::size_t buffered_ = 0;           // bytes of the buffer that hold device bytes
  AlignedBuffer buffer_;
  // Members go in reverse order of release: the device handle first, then the share of the
  // attachment, whose last release detaches the disk once no device handle is left open.
  AttachmentTable::Share attachment_;
  FileHandle device_;
};

class VirtDiskDisk final : public vdisk::Disk {
 public:
  VirtDiskDisk(VirtDiskApi& api, std::shared_ptr<AttachmentTable> attachments, std::string_view path,
               std::filesystem::path image_file, VirtualDisk disk)
      : api_(&api),
        attachments_(std::move(attachments)),
        path_(path),
        image_file_(std::move(image_file)),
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

  // ParentResolved: FALSE when the parent was not found and the buffer holds the paths searched.
  std::optional<bool> parent_found() override {
    auto location = disk_->get_parent_paths();
    if (!location) return std::nullopt;
    return location->resolved;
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
    // The platform reads an id up to its first NUL.
    if (id.substr(0, id.find('\0')) == allocated_ranges_id) return allocated_ranges(offset, length);
    auto ranges = disk_->query_changes(id, offset, length);
    if (!ranges) return std::unexpected(disk_error(ranges.error()));
    return std::move(*ranges);
  }

  // From the image file's own allocation tables (and its parents'), read by the portable readers
  // through a read-only handle that lets others read and write on. Where the file cannot be read
  // (a running virtual machine may hold it locked) or its tables not be made sense of, the whole
  // span: a full copy then reads every byte, which is never wrong.
  std::expected<RangeList, DiskError> allocated_ranges(std::uint64_t offset, std::uint64_t length) override {
    try {
      portable::OpenOptions options;
      options.writable = false;
      if (auto image = portable::open_image(image_file_, options))
        if (auto all = portable::allocated_ranges(**image)) return portable::ranges_within(*all, offset, length);
    } catch (...) {
      // as unreadable
    }
    return Disk::allocated_ranges(offset, length);
  }

  // Attached read-only without a drive letter (or joined to the attachment another request made),
  // then its device opened for reading by a handle of this request's own. The request's own
  // disk handle is not needed from then on.
  std::expected<std::unique_ptr<vdisk::GuestReader>, DiskError> guest_reader() override {
    auto attachment = attachments_->share(path_);
    if (!attachment) return std::unexpected(attachment.error());
    HANDLE raw_device;
    {
      const std::u16string wide = to_wide((*attachment)->device_path);
      raw_device = api_->CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    }
    if (raw_device == INVALID_HANDLE_VALUE)
      return std::unexpected(device_error(open_call, api_->GetLastError()));
    FileHandle device(*api_, raw_device);
    // The device ends where the disk does; should it report less, reads stop at its end.
    std::uint64_t end = (*attachment)->virtual_size;
    GET_LENGTH_INFORMATION length{};
    DWORD returned = 0;
    if (api_->DeviceIoControl(device.get(), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned,
                              nullptr) != FALSE &&
        returned >= sizeof length && length.Length.QuadPart >= 0)
      end = std::min(end, static_cast<std::uint64_t>(length.Length.QuadPart));
    end -= end % std::max<std::uint64_t>(smallest_sector, (*attachment)->sector_size);
    auto reader = std::make_unique<DeviceReader>(*api_, std::move(*attachment), std::move(device), end);
    disk_.reset();
    return reader;
  }

 private:
  VirtDiskApi* api_;
  std::shared_ptr<AttachmentTable> attachments_;
  std::string path_;
  std::filesystem::path image_file_;
  std::optional<VirtualDisk> disk_;  // closed once a reader is made
};

}  // namespace

VirtDiskBackend::VirtDiskBackend(VirtDiskApi& api, VirtDiskOptions options)
    : api_(&api), options_(std::move(options)), attachments_(std::make_shared<AttachmentTable>(api, options_)) {}

VirtDiskBackend::~VirtDiskBackend() = default;

bool VirtDiskBackend::admits(std::string_view path) const {
  switch (text::windows_path_form(path)) {
    case text::WindowsPathForm::local:
      return true;
    case text::WindowsPathForm::unc: {
      const std::string share = text::unc_share(path);
      return !share.empty() && std::ranges::any_of(options_.unc_roots, [&](const std::string& root) {
               return equal_ignoring_ascii_case(text::unc_share(root), share);
             });
    }
    case text::WindowsPathForm::relative:
    case text::WindowsPathForm::device:
      break;
  }
  return false;
}

std::expected<std::unique_ptr<vdisk::Disk>, vdisk::DiskError> VirtDiskBackend::open(
    std::string_view path, vdisk::Access access) const {
  // A path the backend does not open answers as a disk that is not there.
  if (!admits(path)) return std::unexpected(disk_error(VirtualDiskError{ERROR_PATH_NOT_FOUND}));
  // Through the one conversion of host paths (a long path in its \\?\ form on Windows).
  const std::filesystem::path host = text::host_path(path);
  const std::string system = text::path_text(text::system_path(host));
  const bool read_only = access == vdisk::Access::read_only;
  auto disk = VirtualDisk::open(*api_, system, read_only ? OpenMode::read_only : OpenMode::read_write);
  // A running virtual machine holds its disk: only an open for information gets through.
  if (!disk && read_only && disk.error().result == ERROR_SHARING_VIOLATION)
    disk = VirtualDisk::open(*api_, system, OpenMode::info_only);
  // An attachment kept for its grace period is let go for a change of state.
  if (!disk && !read_only && disk.error().result == ERROR_SHARING_VIOLATION && attachments_->let_go_if_idle(system)) {
    disk = VirtualDisk::open(*api_, system, OpenMode::read_write);
    if (!disk && disk.error().result == ERROR_SHARING_VIOLATION) {
      std::this_thread::sleep_for(attachments_->reattach_pause());
      disk = VirtualDisk::open(*api_, system, OpenMode::read_write);
    }
  }
  if (!disk) return std::unexpected(disk_error(disk.error(), "OpenVirtualDisk"));
  std::filesystem::path image_file = options_.image_file ? options_.image_file(path) : host;
  return std::make_unique<VirtDiskDisk>(*api_, attachments_, system, std::move(image_file), std::move(*disk));
}

}  // namespace vdiskd::platform::virtdisk
