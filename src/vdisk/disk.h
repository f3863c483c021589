#pragma once
// The disk table: what the service asks a virtual disk, in its own words. One backend answers
// for the host (VirtDisk on Windows, the portable image readers elsewhere); the endpoints see
// nothing of how.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vdisk/records.h"

namespace vdiskd::vdisk {

enum class Access { read_only, read_write };

// The guest bytes of a disk, read from a position on. It owns whatever it reads through (the disk
// itself, its attachment, a device) until it is released.
//
// Bytes are copied out through read(). A writer that could send file bytes or zeros without
// copying would ask the reader what the stretch at its position is (bytes of one file at an
// offset, zeros, or only readable through read()) and fall back to read() for the last kind.
class GuestReader {
 public:
  virtual ~GuestReader() = default;
  // Moves the position to a guest offset.
  virtual std::expected<void, DiskError> seek(std::uint64_t offset) = 0;
  // Up to out.size() bytes at the position, which moves on by as many; 0 when nothing can be read
  // there (at or past the end of the disk).
  virtual std::expected<std::size_t, DiskError> read(std::span<char> out) = 0;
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
  // A reader of the guest bytes that takes the disk over: once it is made, this Disk is spent and
  // only its release is left. On failure the disk is as it was, and its owner releases it.
  virtual std::expected<std::unique_ptr<GuestReader>, DiskError> guest_reader() = 0;
};

// The host's way of opening disks; shared by all requests, so open may run on many threads at once.
class DiskBackend {
 public:
  virtual ~DiskBackend() = default;
  // The path goes to the platform unaltered.
  virtual std::expected<std::unique_ptr<Disk>, VirtualDiskError> open(std::string_view path, Access access) const = 0;
};

}  // namespace vdiskd::vdisk
