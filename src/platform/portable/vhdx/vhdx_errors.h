#pragma once
// What can be wrong with a VHDX file, and the one table that turns each fault into the
// VirtDisk code closest in meaning.

#include <array>
#include <cstdint>
#include <utility>

#include "platform/error_codes.h"

namespace vdiskd::platform::portable::vhdx {

enum class Fault {
  truncated,                // a structure lies past the end of the file
  header_checksum,          // neither header has a valid signature and checksum
  header_corrupt,           // the chosen header's log fields are impossible
  header_version,           // a header version this reader does not know
  log_unreplayable,         // the log's active sequence cannot be applied to this file
  region_table_corrupt,     // neither region table is valid, or BAT / metadata missing
  metadata_corrupt,         // the metadata table or an item is malformed or missing
  unknown_required,         // a required region or metadata item this reader does not know
  block_size,               // block size not a power of two in [1 MiB, 256 MiB]
  virtual_size,             // zero, above 64 TiB, or not a multiple of the sector size
  bat_corrupt,              // BAT too small, or an entry with an impossible state or offset
  sector_bitmap_corrupt,    // a partially present block without a usable sector bitmap
  parent_not_opened,        // a read needs the parent, which was not opened (information only)
};

inline constexpr std::array<std::pair<Fault, std::uint32_t>, 13> fault_codes{{
    {Fault::truncated, ERROR_VHD_INVALID_FILE_SIZE},
    {Fault::header_checksum, ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH},
    {Fault::header_corrupt, ERROR_VHD_SPARSE_HEADER_CORRUPT},
    {Fault::header_version, ERROR_VHD_SPARSE_HEADER_UNSUPPORTED_VERSION},
    {Fault::log_unreplayable, ERROR_VHD_METADATA_READ_FAILURE},
    {Fault::region_table_corrupt, ERROR_VHD_METADATA_READ_FAILURE},
    {Fault::metadata_corrupt, ERROR_VHD_METADATA_READ_FAILURE},
    {Fault::unknown_required, ERROR_VHD_FORMAT_UNSUPPORTED_VERSION},
    {Fault::block_size, ERROR_VHD_INVALID_BLOCK_SIZE},
    {Fault::virtual_size, ERROR_VHD_INVALID_SIZE},
    {Fault::bat_corrupt, ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
    {Fault::sector_bitmap_corrupt, ERROR_VHD_BITMAP_MISMATCH},
    {Fault::parent_not_opened, ERROR_VHD_INVALID_STATE},
}};

constexpr std::uint32_t code_of(Fault fault) {
  for (const auto& [f, code] : fault_codes)
    if (f == fault) return code;
  return ERROR_FILE_CORRUPT;
}

}  // namespace vdiskd::platform::portable::vhdx
