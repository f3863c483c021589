#include "platform/portable/fault.h"

#include <array>
#include <utility>

#include "platform/error_codes.h"

namespace vdiskd::platform::portable {

namespace {

constexpr std::array<std::pair<Fault, std::uint32_t>, 26> fault_codes{{
    {Fault::header_checksum, ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH},
    {Fault::header_version, ERROR_VHD_SPARSE_HEADER_UNSUPPORTED_VERSION},
    {Fault::block_size, ERROR_VHD_INVALID_BLOCK_SIZE},
    {Fault::parent_not_opened, ERROR_VHD_INVALID_STATE},

    {Fault::footer_missing, ERROR_VHD_DRIVE_FOOTER_MISSING},
    {Fault::footer_checksum, ERROR_VHD_DRIVE_FOOTER_CHECKSUM_MISMATCH},
    {Fault::footer_version, ERROR_VHD_FORMAT_UNSUPPORTED_VERSION},
    {Fault::disk_type_unknown, ERROR_VHD_FORMAT_UNKNOWN},
    {Fault::size_above_limit, ERROR_VHD_INVALID_SIZE},
    {Fault::fixed_file_too_small, ERROR_VHD_INVALID_FILE_SIZE},
    {Fault::header_out_of_file, ERROR_VHD_SPARSE_HEADER_CORRUPT},
    {Fault::header_cookie, ERROR_VHD_SPARSE_HEADER_CORRUPT},
    {Fault::table_out_of_file, ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
    {Fault::table_too_small, ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
    {Fault::block_out_of_file, ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
    {Fault::locator_out_of_file, ERROR_VHD_SPARSE_HEADER_CORRUPT},
    {Fault::range_outside_disk, ERROR_INVALID_PARAMETER},

    {Fault::truncated, ERROR_VHD_INVALID_FILE_SIZE},
    {Fault::header_corrupt, ERROR_VHD_SPARSE_HEADER_CORRUPT},
    {Fault::log_unreplayable, ERROR_VHD_METADATA_READ_FAILURE},
    {Fault::region_table_corrupt, ERROR_VHD_METADATA_READ_FAILURE},
    {Fault::metadata_corrupt, ERROR_VHD_METADATA_READ_FAILURE},
    {Fault::unknown_required, ERROR_VHD_FORMAT_UNSUPPORTED_VERSION},
    {Fault::virtual_size, ERROR_VHD_INVALID_SIZE},
    {Fault::bat_corrupt, ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
    {Fault::sector_bitmap_corrupt, ERROR_VHD_BITMAP_MISMATCH},
}};

}  // namespace

std::uint32_t code_of(Fault fault) {
  for (const auto& [f, code] : fault_codes)
    if (f == fault) return code;
  return ERROR_FILE_CORRUPT;
}

}  // namespace vdiskd::platform::portable
