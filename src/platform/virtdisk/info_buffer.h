#pragma once
// The buffer of one information query: zero-filled, aligned for GET_VIRTUAL_DISK_INFO, and
// never smaller than that structure, so its fixed members can be read whatever size the
// platform asked for.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/virtdisk/virtdisk.h"

namespace vdiskd::platform::virtdisk {

class InfoBuffer {
 public:
  explicit InfoBuffer(ULONG size)
      : size_(size),
        words_(std::make_unique<std::uint64_t[]>(
            (std::max<std::size_t>(size, sizeof(GET_VIRTUAL_DISK_INFO)) + 7) / 8)) {}

  // The size the buffer was created with, as passed to the platform.
  ULONG size() const { return size_; }
  GET_VIRTUAL_DISK_INFO* info() {
    return reinterpret_cast<GET_VIRTUAL_DISK_INFO*>(words_.get());
  }
  const GET_VIRTUAL_DISK_INFO* info() const {
    return reinterpret_cast<const GET_VIRTUAL_DISK_INFO*>(words_.get());
  }
  const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(words_.get()); }

  // The wide units from a byte offset to the first 0 unit or the end of the buffer.
  std::u16string_view wide_from(std::size_t byte_offset) const {
    if (byte_offset >= size_) return {};
    const auto* units = reinterpret_cast<const char16_t*>(bytes() + byte_offset);
    std::size_t max_units = (size_ - byte_offset) / 2;
    std::size_t n = 0;
    while (n < max_units && units[n] != 0) ++n;
    return {units, n};
  }

 private:
  ULONG size_;
  std::unique_ptr<std::uint64_t[]> words_;
};

}  // namespace vdiskd::platform::virtdisk
