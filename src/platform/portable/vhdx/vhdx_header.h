#pragma once
// The VHDX header in force: of the two copies, the valid one with the higher sequence number.

#include <cstdint>
#include <expected>

#include "platform/portable/file/file.h"
#include "platform/portable/image.h"
#include "platform/portable/fault.h"
#include "platform/portable/vhdx/vhdx_log.h"

namespace vdiskd::platform::portable::vhdx {

struct Header {
  std::uint64_t sequence_number = 0;
  Guid data_write_guid{};
  LogPlace log;
  bool log_needs_replay() const;
};

// Reads and checks both copies; a damaged copy is skipped when the other is sound.
std::expected<Header, Fault> read_current_header(const File& file);

}  // namespace vdiskd::platform::portable::vhdx
