#include "platform/virtdisk/virtdisk_backend.h"

#include <algorithm>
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

// Reads the attached disk's device with synchronous SetFilePointerEx and ReadFile calls.
class DeviceReader final : public vdisk::GuestReader {
 public:
  DeviceReader(VirtDiskApi& api, VirtualDisk disk, DeviceHandle device)
      : api_(&api), device_(std::move(device)), disk_(std::move(disk)) {}

  std::expected<void, DiskError> seek(std::uint64_t offset) override {
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(offset);
    if (api_->SetFilePointerEx(device_.get(), distance, nullptr, FILE_BEGIN) == FALSE)
      return std::unexpected(DiskError{DeviceError{"SetFilePointerEx", api_->GetLastError()}});
    return {};
  }

  std::expected<std::size_t, DiskError> read(std::span<char> out) override {
    const auto n = static_cast<DWORD>(std::min<std::size_t>(out.size(), std::numeric_limits<DWORD>::max()));
    DWORD got = 0;
    if (api_->ReadFile(device_.get(), out.data(), n, &got, nullptr) == FALSE)
      return std::unexpected(DiskError{DeviceError{"ReadFile", api_->GetLastError()}});
    return std::min(got, n);  // never more than asked
  }

 private:
  VirtDiskApi* api_;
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
