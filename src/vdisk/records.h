#pragma once
// The records of the disk table: a byte range of a disk and the range list, the change-tracking
// state, and the failure of an operation (what went wrong in the service's words, with the
// platform's code exactly as returned) with its text form.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vdiskd::vdisk {

// One byte range of a virtual disk's own address space. No invariant: zero lengths, ranges past
// the end and offset + length above 2^64 - 1 are kept.
struct VirtualDiskChangeRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(VirtualDiskChangeRange, VirtualDiskChangeRange) = default;
};

using RangeList = std::vector<VirtualDiskChangeRange>;

// File and device positions are signed 64-bit numbers on every host, POSIX and Windows alike, so
// no guest reader is moved to 2^63 or beyond: every backend refuses such a move.
inline constexpr std::uint64_t first_unreachable_position = std::uint64_t{1} << 63;

// A range a guest reader can serve: it starts at a position a reader can be moved to, and its
// bytes do not run past the last 64-bit position (offset + length above 2^64 names bytes that no
// position names). The one rule for ranges that reads are asked for.
constexpr bool reachable(VirtualDiskChangeRange range) {
  if (range.offset >= first_unreachable_position) return false;
  return range.offset == 0 || range.length <= UINT64_MAX - range.offset + 1;
}

// The change-tracking state of a disk as the platform reports it.
struct RctInfo {
  bool enabled = false;
  bool newer_changes = false;
  std::string most_recent_id;
  friend bool operator==(const RctInfo&, const RctInfo&) = default;
};

// The failure of one virtual disk operation: the platform's code exactly as returned.
struct VirtualDiskError {
  std::uint32_t result = 0;
  friend bool operator==(VirtualDiskError, VirtualDiskError) = default;
};

// "VirtualDiskError { result: 3225026587 }": the form diagnostics name a code in.
std::string to_text(VirtualDiskError error);

// What went wrong, in the service's own words. Each backend turns its own failures into these
// in one table; the endpoints answer by them in one table (api/disk_steps.cpp) and never look at
// a platform's code.
enum class DiskErrorKind : std::uint8_t {
  not_found,          // no disk file at the path, or a folder on the way to it is missing
  no_parent,          // a parent asked of a disk that has none
  unknown_change_id,  // a change-tracking id the disk does not know
  tracking_off,       // a question of change tracking while it is off
  in_use,             // another holds the file, as the worker process of a running VM holds its disks
  tracking_locked,    // another process holds the disk's change-tracking lock and did not let it go
  access_denied,      // no permission, or a change asked of a disk opened read-only
  not_a_disk,         // a file of no disk format the backend knows
  not_supported,      // a version, feature or size of a format the backend does not handle
  corrupt,            // a damaged disk or change-tracking record
  parent_unusable,    // a parent that is missing, unreadable, damaged or not the child's own
  io,                 // a read or write of the host's file or device failed
  too_large,          // a position, size or count beyond what the backend can hold
  bad_request,        // a question the disk cannot answer as put (a range outside it)
  no_memory,          // an allocation failed
  undecodable_text,   // platform text that is not valid UTF-16
  other,              // anything else: the platform's code tells
};

// What an operation of the disk table fails with: the kind, and for the report of the failure
// the platform's code as it gave it and the call that gave it.
struct DiskError {
  // How the code reads in a report: the code of a virtual disk operation (a VirtualDiskError), or
  // an OS error of a move or read of a disk's guest bytes.
  enum class Origin : std::uint8_t { disk, device };

  DiskErrorKind kind = DiskErrorKind::other;
  std::uint32_t code = 0;      // exactly as the platform returned it; 0 when it gave none
  Origin origin = Origin::disk;
  std::string_view call = {};  // the call that refused, named as its backend does; empty: the step itself
  std::string_view message = {};  // the system's message for the code, for the report; empty: none known

  static constexpr DiskError of_disk(DiskErrorKind kind, std::uint32_t code, std::string_view call = {}) {
    return DiskError{kind, code, Origin::disk, call};
  }
  static constexpr DiskError of_device(DiskErrorKind kind, std::string_view call, std::uint32_t code) {
    return DiskError{kind, code, Origin::device, call};
  }
  static constexpr DiskError undecodable() { return DiskError{DiskErrorKind::undecodable_text}; }

  friend bool operator==(const DiskError&, const DiskError&) = default;
};

// The text form for the report of an unexpected failure: "VirtualDiskError { result: 5 }",
// "AttachVirtualDisk failed: VirtualDiskError { result: 32 }" for a named call, "ReadFile
// failed: OS error 30" for a device call.
std::string to_text(const DiskError& error);

}  // namespace vdiskd::vdisk
