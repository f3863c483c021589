#include "api/content_stream.h"

#include <algorithm>
#include <limits>

#include "platform/wide_text.h"

namespace vdiskd::api {

namespace {

std::string os_error(std::string_view call, platform::DWORD code) {
  return std::string(call) + " failed: OS error " + std::to_string(code);
}

bool move_to(platform::VirtDiskApi& api, platform::HANDLE device, std::uint64_t offset) {
  platform::LARGE_INTEGER distance{};
  distance.QuadPart = static_cast<platform::LONGLONG>(offset);
  return api.SetFilePointerEx(device, distance, nullptr, platform::FILE_BEGIN) != platform::FALSE;
}

}  // namespace

std::expected<std::size_t, std::string> ContentStream::read(std::span<char> out) {
  if (ranges_.empty()) return 0;
  platform::VirtDiskApi& api = device_.api();
  for (;;) {
    const vdisk::VirtualDiskChangeRange& range = ranges_[index_];
    std::uint64_t remaining = range.length - delivered_;
    std::uint64_t n = std::min<std::uint64_t>({remaining, out.size(), std::numeric_limits<platform::DWORD>::max()});
    if (n > 0 || index_ + 1 == ranges_.size()) {
      platform::DWORD got = 0;
      if (!api.ReadFile(device_.get(), out.data(), static_cast<platform::DWORD>(n), &got, nullptr))
        return std::unexpected(os_error("ReadFile", api.GetLastError()));
      got = static_cast<platform::DWORD>(std::min<std::uint64_t>(got, n));  // never more than asked
      delivered_ += got;
      return got;
    }
    ++index_;
    delivered_ = 0;
    if (!move_to(api, device_.get(), ranges_[index_].offset))
      return std::unexpected(os_error("SetFilePointerEx", api.GetLastError()));
  }
}

std::expected<std::unique_ptr<ContentStream>, ContentOpenFailure> open_content_stream(
    platform::VirtDiskApi& api, std::string_view path, vdisk::RangeList ranges) {
  auto disk = vdisk::open_vdisk(api, path, true);
  if (!disk) {
    if (auto* missing = std::get_if<vdisk::NotFoundText>(&disk.error())) return std::unexpected(*missing);
    return std::unexpected(ContentFailure{vdisk::to_text(std::get<vdisk::VirtualDiskError>(disk.error()))});
  }
  if (auto attached = disk->attach(); !attached)
    return std::unexpected(ContentFailure{vdisk::to_text(attached.error())});
  auto device_path = disk->get_physical_path();
  if (!device_path) return std::unexpected(ContentFailure{vdisk::to_text(device_path.error())});

  platform::HANDLE raw_device;
  {
    const std::u16string wide = platform::to_wide(*device_path);
    raw_device = api.CreateFileW(wide.c_str(), platform::GENERIC_READ,
                                 platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
                                 nullptr, platform::OPEN_EXISTING, 0, nullptr);
  }
  if (raw_device == platform::INVALID_HANDLE_VALUE)
    return std::unexpected(ContentFailure{os_error("CreateFileW", api.GetLastError())});
  DeviceHandle device(api, raw_device);
  if (!ranges.empty() && !move_to(api, device.get(), ranges.front().offset))
    return std::unexpected(ContentFailure{os_error("SetFilePointerEx", api.GetLastError())});
  return std::make_unique<ContentStream>(std::move(*disk), std::move(ranges), std::move(device));
}

}  // namespace vdiskd::api
