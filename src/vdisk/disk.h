#pragma once
// The disk table: what the service asks a virtual disk, in its own words. One backend answers
// for the host (VirtDisk on Windows, the portable image readers elsewhere); the endpoints see
// nothing of how.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "io/stretch.h"
#include "vdisk/records.h"

namespace vdiskd::vdisk {

enum class Access { read_only, read_write };

// What the guest bytes at a reader's position are, for a writer that can send file bytes or
// zeros without copying them: bytes of one host file at an offset (the reader owns the file),
// zeros, or bytes that only read() gives. It is the stretch of a body too, which the content
// stream hands on as it is.
using GuestStretch = io::Stretch;

// The guest bytes of a disk, read from a position on. It owns whatever it reads through (the disk
// itself, its attachment, a device) until it is released.
//
// Bytes are copied out through read(). A writer that can send file bytes or zeros itself asks
// what the stretch at the position is, sends a file or zero stretch and skips past it, and
// falls back to read() for the rest.
class GuestReader {
 public:
  virtual ~GuestReader() = default;
  // Moves the position to a guest offset.
  virtual std::expected<void, DiskError> seek(std::uint64_t offset) = 0;
  // Up to out.size() bytes at the position, which moves on by as many; 0 when nothing can be read
  // there (at or past the end of the disk).
  virtual std::expected<std::size_t, DiskError> read(std::span<char> out) = 0;

  // The stretch at the position, at most max_length (> 0) bytes long; the position stays. A
  // file or zero stretch lies wholly inside the disk; anything in doubt (the end of the disk, a
  // fault) is a copied stretch, for read() to answer.
  virtual GuestStretch stretch(std::uint64_t max_length) { return GuestStretch{GuestStretch::Kind::copied, max_length}; }
  // Moves the position past `length` bytes of the file or zero stretch just described, which the
  // caller delivered itself.
  virtual void skip(std::uint64_t length) { static_cast<void>(length); }
  // Reads of any size cost the platform the same and show nowhere: the bytes may be pulled
  // through a buffer of this size. Nothing: through the answer's own chunk size.
  virtual std::optional<std::size_t> free_read_size() const { return std::nullopt; }
  // The caller will read `length` bytes from the position on, in order (one range of a content
  // answer): a reader whose platform reads best in large requests may fetch that far ahead.
  virtual void will_read(std::uint64_t length) { static_cast<void>(length); }
  // The platform's name of the device the bytes come from (an attached disk's physical disk);
  // nothing when they are read from the image file itself.
  virtual std::optional<std::string> device_path() const { return std::nullopt; }
  // Where the bytes end, as the device reports its length (never past the disk's virtual size);
  // nothing when they are read from the image file itself.
  virtual std::optional<std::uint64_t> device_length() const { return std::nullopt; }
};

// One open disk, used by one request at a time; releasing it closes it.
class Disk {
 public:
  virtual ~Disk() = default;

  virtual std::expected<std::uint64_t, DiskError> virtual_size() = 0;
  // The path of the parent of a differencing disk; nothing for a disk without a parent.
  virtual std::expected<std::optional<std::string>, DiskError> parent_path() = 0;
  virtual std::expected<RctInfo, DiskError> tracking_state() = 0;
  // Switches change tracking on or off; the disk must be open for read-write.
  virtual std::expected<void, DiskError> set_tracking(bool enabled) = 0;
  // The ranges changed since a change-tracking id within [offset, offset + length), in the order
  // the backend reports them. The id goes to the backend as it is.
  virtual std::expected<RangeList, DiskError> changes_since(std::string_view id, std::uint64_t offset,
                                                            std::uint64_t length) = 0;
  // Optional capabilities: each has a default, so a backend leaves out what it cannot answer and a
  // new question of a disk is one method here, not an edit of every backend.

  // The ranges within [offset, offset + length) that may hold data, in order, adjacent ranges
  // merged. A backend that cannot tell answers the whole span (cut at the disk's end).
  // Whether the parent_path() of a differencing disk is the parent that was found, or only the
  // first of the paths searched for one that was not; nothing when the backend does not tell.
  virtual std::optional<bool> parent_found() { return std::nullopt; }

  virtual std::expected<RangeList, DiskError> allocated_ranges(std::uint64_t offset, std::uint64_t length) {
    auto size = virtual_size();
    if (!size) return std::unexpected(size.error());
    RangeList whole;
    if (offset < *size && length > 0) whole.push_back({offset, std::min(length, *size - offset)});
    return whole;
  }

  // A reader of the guest bytes that takes the disk over: once it is made, this Disk is spent and
  // only its release is left. On failure the disk is as it was, and its owner releases it.
  virtual std::expected<std::unique_ptr<GuestReader>, DiskError> guest_reader() = 0;
};

// The host's way of opening disks; shared by all requests, so open may run on many threads at once.
class DiskBackend {
 public:
  virtual ~DiskBackend() = default;
  // The path goes to the platform unaltered.
  virtual std::expected<std::unique_ptr<Disk>, DiskError> open(std::string_view path, Access access) const = 0;
};

}  // namespace vdiskd::vdisk
