#pragma once
// Every way a VHD file can be found wanting, and the one table that turns each into the
// VirtDisk code a Windows host gives for the same damage.

#include <cstdint>
#include <expected>

namespace vdiskd::platform::portable::vhd {

enum class Fault {
  footer_missing,          // neither the last 512 bytes nor the header copy is a footer
  footer_checksum,         // a footer whose checksum does not match
  footer_version,          // a footer of an unknown major version
  disk_type_unknown,       // a disk type other than fixed, dynamic or differencing
  size_above_limit,        // a virtual size larger than the format allows
  fixed_file_too_small,    // a fixed disk whose data would end past its footer
  header_out_of_file,      // the dynamic header lies (partly) past the end of the file
  header_cookie,           // no "cxsparse" where the footer says the header is
  header_checksum,         // a dynamic header whose checksum does not match
  header_version,          // a dynamic header of an unknown major version
  block_size,              // a block size that is not 512 bytes times a power of two
  table_out_of_file,       // the block allocation table reaches past the end of the file
  table_too_small,         // the table has fewer entries than the disk has blocks
  block_out_of_file,       // a table entry points at a block (or its bitmap) past the end of the file
  locator_out_of_file,     // a parent locator whose data lies past the end of the file or is absurdly long
  parent_not_opened,       // a read that needs the parent of an image opened for information only
  range_outside_disk,      // a read outside the virtual size
};

std::uint32_t code_for(Fault fault);

inline std::unexpected<std::uint32_t> fail(Fault fault) { return std::unexpected(code_for(fault)); }

}  // namespace vdiskd::platform::portable::vhd
