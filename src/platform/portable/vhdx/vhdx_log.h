#pragma once
// Replay of a VHDX log: finds the active sequence of log entries and turns it into an overlay
// of the file's bytes in memory.

#include <cstdint>
#include <expected>

#include "platform/portable/file/file.h"
#include "platform/portable/image.h"
#include "platform/portable/fault.h"
#include "platform/portable/vhdx/vhdx_file_view.h"

namespace vdiskd::platform::portable::vhdx {

struct LogPlace {
  Guid log_guid{};
  std::uint64_t offset = 0;  // checked by the caller: 1 MiB aligned and inside the file
  std::uint32_t length = 0;
};

// Logs above this size are refused instead of being read into memory during the open, and an
// active sequence with more updates than this is refused instead of being kept per handle.
// (Hyper-V and qemu make 1 MiB logs, which hold at most 32768 descriptors.)
inline constexpr std::uint64_t max_replayed_log_length = 32 * 1024 * 1024;
inline constexpr std::size_t max_replayed_descriptors = 65536;

std::expected<LogOverlay, Fault> replay_log(const File& file, const LogPlace& place);

}  // namespace vdiskd::platform::portable::vhdx
