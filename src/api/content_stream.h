#pragma once
// The body of a content answer: the attached disk, the range list and the device handle,
// delivering the ranges' bytes in list order straight from the device.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "api/device_handle.h"
#include "vdisk/open_vdisk.h"
#include "vdisk/virtual_disk.h"
#include "vdisk/virtual_disk_change_range.h"
#include "web/response.h"

namespace vdiskd::api {

class ContentStream final : public web::ByteSource {
 public:
  ContentStream(vdisk::VirtualDisk disk, vdisk::RangeList ranges, DeviceHandle device)
      : device_(std::move(device)), ranges_(std::move(ranges)), disk_(std::move(disk)) {}

  // Bytes of the current range only, never more than it still holds; 0 ends the stream.
  std::expected<std::size_t, std::string> read(std::span<char> out) override;

 private:
  // Members go in reverse order of release: the disk first (which ends the attachment), then
  // the range list, then the device handle.
  DeviceHandle device_;
  vdisk::RangeList ranges_;
  vdisk::VirtualDisk disk_;
  std::size_t index_ = 0;
  std::uint64_t delivered_ = 0;
};

// A failure of the content step that no answer of the endpoint covers, described for the report.
struct ContentFailure {
  std::string what;
};
using ContentOpenFailure = std::variant<vdisk::NotFoundText, ContentFailure>;

// Opens read-only, attaches, finds the device, opens it and moves to the first range.
std::expected<std::unique_ptr<ContentStream>, ContentOpenFailure> open_content_stream(
    platform::VirtDiskApi& api, std::string_view path, vdisk::RangeList ranges);

}  // namespace vdiskd::api
