#pragma once
// The owner of one open handle of an attached disk's device; closing happens exactly once.

#include <utility>

#include "platform/virtdisk.h"

namespace vdiskd::api {

class DeviceHandle {
 public:
  DeviceHandle(platform::VirtDiskApi& api, platform::HANDLE handle) : api_(&api), handle_(handle) {}
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;
  DeviceHandle(DeviceHandle&& other) noexcept
      : api_(other.api_), handle_(std::exchange(other.handle_, platform::INVALID_HANDLE_VALUE)) {}
  DeviceHandle& operator=(DeviceHandle&&) = delete;
  ~DeviceHandle() {
    if (handle_ != platform::INVALID_HANDLE_VALUE) (void)api_->CloseHandle(handle_);
  }

  platform::HANDLE get() const { return handle_; }
  platform::VirtDiskApi& api() const { return *api_; }

 private:
  platform::VirtDiskApi* api_;
  platform::HANDLE handle_;
};

}  // namespace vdiskd::api
