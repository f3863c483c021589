/*
 * Picks the header that governs a VHDX file. Each copy is read and parsed on its own, and only the
 * winner then has its versions and log placement checked, so a fault found there ends the open
 * instead of falling back to the older copy.
 */
#include "platform/portable/vhdx/vhdx_header.h"

#include <array>
#include <cstring>
#include <optional>

#include "platform/portable/vhdx/crc32c.h"
#include "platform/portable/vhdx/vhdx_format.h"

namespace vdiskd::platform::portable::vhdx {
namespace {

// The versions travel beside the header because they are judged only after the newest copy is
// chosen.
struct Copy {
  Header header;
  std::uint16_t version = 0;
  std::uint16_t log_version = 0;
};

std::optional<Copy> parse_copy(std::span<std::byte, header_size> bytes) {
  if (!signature_is(bytes, 0, "head", 4)) return std::nullopt;
  // The checksum was computed with its own field zeroed, so the stored value is saved before the
  // field is cleared in the caller's buffer.
  const std::uint32_t stored = le32(bytes, header_field::checksum);
  std::memset(bytes.data() + header_field::checksum, 0, 4);
  if (crc32c_zero_padded(bytes) != stored) return std::nullopt;
  Copy copy;
  copy.header.sequence_number = le64(bytes, header_field::sequence_number);
  copy.header.data_write_guid = guid_at(bytes, header_field::data_write_guid);
  copy.header.log.log_guid = guid_at(bytes, header_field::log_guid);
  copy.header.log.length = le32(bytes, header_field::log_length);
  copy.header.log.offset = le64(bytes, header_field::log_offset);
  copy.version = le16(bytes, header_field::version);
  copy.log_version = le16(bytes, header_field::log_version);
  return copy;
}

}  // namespace

bool Header::log_needs_replay() const { return !is_zero(log.log_guid); }

std::expected<Header, Fault> read_current_header(const File& file) {
  if (!file.contains(0, region_table_offsets[1] + region_table_size)) return std::unexpected(Fault::truncated);
  std::optional<Copy> best;
  for (std::uint64_t offset : header_offsets) {
    std::array<std::byte, header_size> bytes;
    if (!file.read_exact(offset, bytes)) return std::unexpected(Fault::truncated);
    auto copy = parse_copy(bytes);
    // On equal sequence numbers the strict comparison keeps the copy read first.
    if (copy && (!best || copy->header.sequence_number > best->header.sequence_number)) best = copy;
  }
  if (!best) return std::unexpected(Fault::header_checksum);
  if (best->version != 1 || best->log_version != 0) return std::unexpected(Fault::header_version);
  const LogPlace& log = best->header.log;
  // A log of length zero may have offset 0; a real one must start at 1 MiB or later.
  if (log.offset % MiB != 0 || log.length % MiB != 0 || (log.length != 0 && log.offset < MiB))
    return std::unexpected(Fault::header_corrupt);
  if (log.length != 0 && !file.contains(log.offset, log.length)) return std::unexpected(Fault::truncated);
  return best->header;
}

}  // namespace vdiskd::platform::portable::vhdx
