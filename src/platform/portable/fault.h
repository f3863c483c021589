#pragma once
// The portable backend's own vocabulary of failure: every way an image file, the host's file
// layer, a chain of parents or the change tracker can fail, as a Fault; and the one table
// (fault.cpp) that turns each into the disk table's kind of failure, with the code a Windows host
// gives for the same failure for the log, at the disk table's seam. A new format adds its faults
// here (or reuses those that mean the same).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string_view>

#include "vdisk/records.h"

namespace vdiskd::platform::portable {

enum class Fault : std::uint8_t {
  // Shared by the formats.
  header_checksum,    // no header (VHD: the dynamic header; VHDX: either header) with a valid checksum
  header_version,     // a header of a version this reader does not know
  block_size,         // a block size the format does not allow
  parent_not_opened,  // a read that needs the parent of an image opened for information only
  not_a_disk,         // a file of no format the table knows
  range_outside_disk, // a read or a question outside the virtual size

  // VHD.
  footer_missing,          // neither the last 512 bytes nor the header copy is a footer
  footer_checksum,         // a footer whose checksum does not match
  footer_version,          // a footer of an unknown major version
  disk_type_unknown,       // a disk type other than fixed, dynamic or differencing
  size_above_limit,        // a virtual size larger than the format allows
  fixed_file_too_small,    // a fixed disk whose data would end past its footer
  header_out_of_file,      // the dynamic header lies (partly) past the end of the file
  header_cookie,           // no "cxsparse" where the footer says the header is
  table_out_of_file,       // the block allocation table reaches past the end of the file
  table_too_small,         // the table has fewer entries than the disk has blocks
  block_out_of_file,       // a table entry points at a block (or its bitmap) past the end of the file
  locator_out_of_file,     // a parent locator whose data lies past the end of the file or is absurdly long

  // VHDX.
  truncated,              // a structure lies past the end of the file
  header_corrupt,         // the chosen header's log fields are impossible
  log_unreplayable,       // the log's active sequence cannot be applied to this file
  region_table_corrupt,   // neither region table is valid, or BAT / metadata missing
  metadata_corrupt,       // the metadata table or an item is malformed or missing
  unknown_required,       // a required region or metadata item this reader does not know
  virtual_size,           // zero, above 64 TiB, or not a multiple of the sector size
  bat_corrupt,            // BAT too small, or an entry with an impossible state or offset
  sector_bitmap_corrupt,  // a partially present block without a usable sector bitmap

  // A chain of parents.
  parent_not_found,        // no stored parent path names a file (or it went away before the open)
  parent_mismatch,         // the parent found is not the one the child was made from
  chain_cycle,             // an image that is its own ancestor, or a chain too deep to be sound
  parent_access_denied,    // the parent may not be read
  parent_damaged,          // the parent could not be opened for any other reason
  parent_outside_roots,    // the parent lies in none of the folders disks may be served from

  // The host's files.
  file_not_found,     // no file of that name
  folder_not_found,   // a folder on the way is missing or is no folder
  access_denied,      // no permission, a folder, a device, a read-only file system or disk
  in_use,             // held by another (a lock that was not let go in time)
  name_too_long,      // a name the host cannot hold
  end_of_file,        // a read past the end of a file
  read_fault,         // an I/O error while reading or looking at a file
  write_fault,        // an I/O error while writing
  disk_full,          // no room on the host's disk
  no_memory,          // an allocation failed

  // Change tracking.
  tracking_disabled,      // a question of an id while tracking is off
  tracking_id_unknown,    // an id this disk's record does not hold (any more)
  tracking_record_corrupt,// a record beside the disk that is damaged or not one of ours
  tracking_locked,        // another process held the record's lock for longer than a writer waits
  too_many_blocks,        // a disk with more blocks than a fingerprint table may hold
  no_randomness,          // the random source failed

  // The backend itself.
  seek_too_far,  // a position past what a signed 64-bit file offset holds
  internal,      // what escaped as an exception other than an allocation's

  // A code the host's own file layer gave (a Windows system code): passed on untouched.
  system,
};

inline constexpr std::size_t fault_count = static_cast<std::size_t>(Fault::system) + 1;

// A Fault, or for Fault::system the host's code as it was given.
class Error {
 public:
  // Implicit: a step that fails returns its Fault.
  constexpr Error(Fault fault) noexcept : fault_(fault) {}
  static constexpr Error system(std::uint32_t code) noexcept {
    Error error(Fault::system);
    error.code_ = code;
    return error;
  }

  constexpr Fault fault() const noexcept { return fault_; }
  constexpr std::uint32_t system_code() const noexcept { return code_; }  // 0 unless Fault::system

  friend constexpr bool operator==(Error, Error) = default;

 private:
  Fault fault_;
  std::uint32_t code_ = 0;
};

inline std::unexpected<Error> fail(Error error) { return std::unexpected(error); }

// The one table: the code a Windows host gives for the same failure (a system code as it is), and
// the kind of failure (a system code portable does not look at is Kind::other).
std::uint32_t code_of(Error error);
vdisk::DiskErrorKind kind_of(Error error);
// The disk table's record of a failed operation; of a failed move or read of the guest bytes at
// the reader's `step`.
vdisk::DiskError to_disk_error(Error error);
vdisk::DiskError to_device_error(std::string_view step, Error error);

// "fault 12 (code 0xc03a0008)": for diagnostics and test reports.
std::ostream& operator<<(std::ostream& out, Error error);

}  // namespace vdiskd::platform::portable
