/*
 * Translates the VHD reader's own faults into Windows error numbers by a linear search through one
 * constant table.
 */
#include "platform/portable/vhd/vhd_fault.h"

#include <array>
#include <utility>

#include "platform/error_codes.h"

namespace vdiskd::platform::portable::vhd {

namespace {

// Several faults share a code, such as header_cookie and locator_out_of_file, so a code cannot be
// turned back into its fault. A new row needs the array's size raised with it, or the table does
// not compile.
constexpr std::array<std::pair<Fault, std::uint32_t>, 17> fault_codes{{
    {Fault::footer_missing, ERROR_VHD_DRIVE_FOOTER_MISSING},
    {Fault::footer_checksum, ERROR_VHD_DRIVE_FOOTER_CHECKSUM_MISMATCH},
    {Fault::footer_version, ERROR_VHD_FORMAT_UNSUPPORTED_VERSION},
    {Fault::disk_type_unknown, ERROR_VHD_FORMAT_UNKNOWN},
    {Fault::size_above_limit, ERROR_VHD_INVALID_SIZE},
    {Fault::fixed_file_too_small, ERROR_VHD_INVALID_FILE_SIZE},
    {Fault::header_out_of_file, ERROR_VHD_SPARSE_HEADER_CORRUPT},
    {Fault::header_cookie, ERROR_VHD_SPARSE_HEADER_CORRUPT},
    {Fault::header_checksum, ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH},
    {Fault::header_version, ERROR_VHD_SPARSE_HEADER_UNSUPPORTED_VERSION},
    {Fault::block_size, ERROR_VHD_INVALID_BLOCK_SIZE},
    {Fault::table_out_of_file, ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
    {Fault::table_too_small, ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
    {Fault::block_out_of_file, ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
    {Fault::locator_out_of_file, ERROR_VHD_SPARSE_HEADER_CORRUPT},
    {Fault::parent_not_opened, ERROR_VHD_INVALID_STATE},
    {Fault::range_outside_disk, ERROR_INVALID_PARAMETER},
}};

}  // namespace

std::uint32_t code_for(Fault fault) {
  for (const auto& [f, code] : fault_codes)
    if (f == fault) return code;
  // Reached only by a fault without a row: it still yields an error, though a general one.
  return ERROR_FILE_CORRUPT;
}

}  // namespace vdiskd::platform::portable::vhd
