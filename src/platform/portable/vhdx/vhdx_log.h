#pragma once
// The VHDX file as its log leaves it: the view of its bytes, and the replay of the log.
//
// The bytes of a VHDX file as its metadata sees them: the file itself, with the updates of a
// replayed log laid over it in memory. The file on disk is never written.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>

#include "platform/portable/fault.h"
#include "platform/portable/file/file.h"
#include "platform/portable/image.h"

namespace vdiskd::platform::portable::vhdx {

// Updates taken from the log's active sequence, later ones over earlier ones. A data update
// is one 4 KiB sector composed of its descriptor's leading and trailing bytes around the data
// sector's payload, which stays in the file (so memory per update stays small). A writer
// reuses log space only once the updates there are in place: a data sector that no longer
// carries its entry's sequence number is not laid over the file's own (newer) bytes.
class LogOverlay {
 public:
  void write_zero(std::uint64_t offset, std::uint64_t length);
  void write_sector(std::uint64_t offset, std::uint64_t data_sector_position, std::uint64_t sequence,
                    std::span<const std::byte, 8> leading, std::span<const std::byte, 4> trailing);
  void extend_to(std::uint64_t size) { extended_size_ = size > extended_size_ ? size : extended_size_; }

  bool empty() const { return pieces_.empty() && extended_size_ == 0; }
  std::uint64_t extended_size() const { return extended_size_; }

  // Lays the updates over `out`, which holds the file's bytes at `offset`.
  std::expected<void, Error> apply(const File& file, std::uint64_t offset, std::span<std::byte> out) const;

 private:
  struct Piece {
    std::uint64_t end = 0;
    bool zero = true;
    std::uint64_t source = 0;    // file offset of the log data sector
    std::uint64_t sequence = 0;  // of the entry that wrote it
    std::array<std::byte, 8> leading{};
    std::array<std::byte, 4> trailing{};
  };
  void cut(std::uint64_t start, std::uint64_t end);
  std::map<std::uint64_t, Piece> pieces_;  // keyed by start; never overlapping
  std::uint64_t extended_size_ = 0;
};

class FileView {
 public:
  explicit FileView(const File& file) : file_(&file) {}

  void set_overlay(LogOverlay overlay) { overlay_ = std::move(overlay); }
  bool has_overlay() const { return !overlay_.empty(); }
  const File& file() const { return *file_; }

  // Inside the file as it is now, or inside the size a replayed log extended it to (the
  // extension reads as zeros where the file does not reach).
  bool contains(std::uint64_t offset, std::uint64_t length) const {
    const std::uint64_t extended = overlay_.extended_size();
    return (offset <= extended && length <= extended - offset) || file_->contains(offset, length);
  }

  // Exactly out.size() bytes at offset; Fault::end_of_file past the end.
  std::expected<void, Error> read(std::uint64_t offset, std::span<std::byte> out) const;

 private:
  const File* file_;
  LogOverlay overlay_;
};

// Replay of a VHDX log: finds the active sequence of log entries and turns it into an overlay
// of the file's bytes in memory.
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
