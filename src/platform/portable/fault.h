#pragma once
// Every way an image file can be found wanting, for every format the portable layer reads, and
// the one table that turns each into the VirtDisk code a Windows host gives for the same damage.
// A new format adds its faults here (or reuses those that mean the same).

#include <cstdint>
#include <expected>

namespace vdiskd::platform::portable {

enum class Fault {
  // Shared by the formats.
  header_checksum,    // no header (VHD: the dynamic header; VHDX: either header) with a valid checksum
  header_version,     // a header of a version this reader does not know
  block_size,         // a block size the format does not allow
  parent_not_opened,  // a read that needs the parent of an image opened for information only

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
  range_outside_disk,      // a read outside the virtual size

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
};

std::uint32_t code_of(Fault fault);

inline std::unexpected<std::uint32_t> fail(Fault fault) { return std::unexpected(code_of(fault)); }

}  // namespace vdiskd::platform::portable
