#pragma once
// The body of a content answer: the disk's guest reader and the range list, delivering the
// ranges' bytes in list order, each from its own offset.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "vdisk/disk.h"
#include "web/response.h"

namespace vdiskd::api {

class ContentStream final : public web::ByteSource {
 public:
  // The reader stands at the first range's offset already.
  ContentStream(std::unique_ptr<vdisk::GuestReader> reader, vdisk::RangeList ranges)
      : reader_(std::move(reader)), ranges_(std::move(ranges)) {}

  // Bytes of the current range only, never more than it still holds; 0 ends the stream. One
  // position move per range.
  std::expected<std::size_t, std::string> read(std::span<char> out) override;

 private:
  std::unique_ptr<vdisk::GuestReader> reader_;  // released first: the disk with its attachment
  vdisk::RangeList ranges_;
  std::size_t index_ = 0;
  std::uint64_t delivered_ = 0;
};

}  // namespace vdiskd::api
