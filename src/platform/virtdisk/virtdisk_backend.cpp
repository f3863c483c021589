#include "platform/virtdisk/virtdisk_backend.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/virtdisk/virtual_disk.h"
#include "platform/wide_text.h"

namespace vdiskd::platform::virtdisk {

namespace {

using vdisk::DeviceError;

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
// The size of the HTTP layer's body buffer: one device read never asks for more.
inline constexpr std::size_t device_buffer_size = 16384;

// Reads the attached disk's device with synchronous SetFilePointerEx and ReadFile calls. Each read
// covers the aligned span around the bytes asked for, through one buffer, and hands out just
// those bytes; what is left in the buffer serves the next read, so a range read on from an odd
// offset costs no more device reads than an aligned one.
class DeviceReader final : public vdisk::GuestReader {
 public:
  DeviceReader(VirtDiskApi& api, VirtualDisk disk, DeviceHandle device)
      : api_(&api),
        buffer_(std::make_unique<char[]>(device_buffer_size)),
        device_(std::move(device)),
        disk_(std::move(disk)) {}

  std::expected<void, DiskError> seek(std::uint64_t offset) override {
    position_ = offset;
    if (buffered(offset)) return {};
    buffered_ = 0;
    return move_device_to(offset - offset % device_alignment);
  }

  std::expected<std::size_t, DiskError> read(std::span<char> out) override {
    if (out.empty()) return 0;
    if (!buffered(position_)) {
      if (auto filled = fill(out.size()); !filled) return std::unexpected(filled.error());
      if (!buffered(position_)) return 0;  // the device ends before the position
    }
    const std::size_t skip = static_cast<std::size_t>(position_ - buffer_start_);
    const std::size_t n = std::min(out.size(), buffered_ - skip);
    std::memcpy(out.data(), buffer_.get() + skip, n);
    position_ += n;
    return n;
  }

 private:
  bool buffered(std::uint64_t offset) const {
    return offset >= buffer_start_ && offset - buffer_start_ < buffered_;
  }

  std::expected<void, DiskError> move_device_to(std::uint64_t aligned) {
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(aligned);
    if (api_->SetFilePointerEx(device_.get(), distance, nullptr, FILE_BEGIN) == FALSE)
      return std::unexpected(DiskError{DeviceError{"SetFilePointerEx", api_->GetLastError()}});
    device_position_ = aligned;
    return {};
  }

  // Reads the aligned span that covers `wanted` bytes from the position, up to the buffer's size.
  std::expected<void, DiskError> fill(std::size_t wanted) {
    const std::uint64_t start = position_ - position_ % device_alignment;
    const std::uint64_t end = position_ + std::min(wanted, device_buffer_size);
    const std::uint64_t span = std::min<std::uint64_t>(
        (end - start + device_alignment - 1) / device_alignment * device_alignment, device_buffer_size);
    if (device_position_ != start)
      if (auto moved = move_device_to(start); !moved) return moved;
    buffered_ = 0;
    DWORD got = 0;
    if (api_->ReadFile(device_.get(), buffer_.get(), static_cast<DWORD>(span), &got, nullptr) == FALSE)
      return std::unexpected(DiskError{DeviceError{"ReadFile", api_->GetLastError()}});
    buffer_start_ = start;
    buffered_ = std::min<std::size_t>(got, static_cast<std::size_t>(span));  // never more than asked
    device_position_ = start + buffered_;
    return {};
  }

  VirtDiskApi* api_;
  std::uint64_t position_ = 0;         // the guest offset of the next byte handed out
  std::uint64_t device_position_ = 0;  // where the device's file pointer stands
  std::uint64_t buffer_start_ = 0;     // the guest offset of the buffer's first byte
  std::size_t buffered_ = 0;           // bytes of the buffer that hold device bytes
  std::unique_ptr<char[]> buffer_;
  // Members go in reverse order of release: the disk first, which ends the attachment, then the
  // device handle.
  DeviceHandle device_;
  VirtualDisk disk_;
};

class VirtDiskDisk final : public vdisk::Disk {
 public:
  VirtDiskDisk(VirtDiskApi& api, VirtualDisk disk) : api_(&api), disk_(std::move(disk)) {}

  std::expected<std::uint64_t, DiskError> virtual_size() override {
    auto size = disk_->get_virtual_size();
    if (!size) return std::unexpected(DiskError{size.error()});
    return *size;
  }

  std::expected<std::optional<std::string>, DiskError> parent_path() override {
    auto parent = disk_->get_parent_location();
    if (parent) return std::optional<std::string>(std::move(*parent));
    // The platform refuses the query for a disk that has no parent.
    const vdisk::VirtualDiskError* code = vdisk::platform_error(parent.error());
    if (code && code->result == vdisk::ERROR_VHD_INVALID_TYPE) return std::optional<std::string>();
    return std::unexpected(parent.error());
  }

  std::expected<RctInfo, DiskError> tracking_state() override { return disk_->get_change_tracking_state(); }

  std::expected<void, DiskError> set_tracking(bool enabled) override {
    auto done = disk_->set_change_tracking_state(enabled);
    if (!done) return std::unexpected(DiskError{done.error()});
    return {};
  }

  std::expected<RangeList, DiskError> changes_since(std::string_view id, std::uint64_t offset,
                                                    std::uint64_t length) override {
    auto ranges = disk_->query_changes(id, offset, length);
    if (!ranges) return std::unexpected(DiskError{ranges.error()});
    return std::move(*ranges);
  }

  // Attached read-only without a drive letter, then its device opened for reading.
  std::expected<std::unique_ptr<vdisk::GuestReader>, DiskError> guest_reader() override {
    if (auto attached = disk_->attach(); !attached) return std::unexpected(DiskError{attached.error()});
    auto device_path = disk_->get_physical_path();
    if (!device_path) return std::unexpected(device_path.error());
    HANDLE raw_device;
    {
      const std::u16string wide = to_wide(*device_path);
      raw_device = api_->CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    }
    if (raw_device == INVALID_HANDLE_VALUE)
      return std::unexpected(DiskError{DeviceError{"CreateFileW", api_->GetLastError()}});
    DeviceHandle device(*api_, raw_device);
    auto reader = std::make_unique<DeviceReader>(*api_, std::move(*disk_), std::move(device));
    disk_.reset();
    return reader;
  }

 private:
  VirtDiskApi* api_;
  std::optional<VirtualDisk> disk_;  // empty once a reader has taken it
};

}  // namespace

std::expected<std::unique_ptr<vdisk::Disk>, vdisk::VirtualDiskError> VirtDiskBackend::open(
    std::string_view path, vdisk::Access access) const {
  auto disk = VirtualDisk::open(*api_, path, access == vdisk::Access::read_only);
  if (!disk) return std::unexpected(disk.error());
  return std::make_unique<VirtDiskDisk>(*api_, std::move(*disk));
}

}  // namespace vdiskd::platform::virtdisk
