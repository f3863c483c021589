#pragma once
// The 512-byte VHD footer: found at the end of the file, or, for a dynamic or differencing
// disk whose trailing copy is damaged, in the copy at offset 0.

#include <cstdint>
#include <expected>
#include <span>

#include "platform/portable/file/file.h"
#include "platform/portable/image.h"
#include "platform/portable/fault.h"

namespace vdiskd::platform::portable::vhd {

struct Footer {
  std::uint64_t data_offset = 0;   // where the dynamic header is (dynamic and differencing disks)
  std::uint64_t current_size = 0;  // the virtual size in bytes
  std::uint32_t disk_type = 0;
  Guid unique_id{};
  bool trailing = true;  // false when the copy at offset 0 was used
};

// Checks the cookie, the checksum, the version, the disk type and the size of one footer image.
std::expected<Footer, Fault> parse_footer(std::span<const std::byte> bytes);

// The footer of the file, from the bytes the probe read: the trailing one if it is sound, else
// the copy at offset 0 of a dynamic or differencing disk.
std::expected<Footer, Error> read_footer(const Probe& probe);

}  // namespace vdiskd::platform::portable::vhd
