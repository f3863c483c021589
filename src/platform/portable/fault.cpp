#include "platform/portable/fault.h"

#include <array>
#include <ostream>
#include <utility>

#include "platform/error_codes.h"

namespace vdiskd::platform::portable {

namespace {

// One row per Fault, in the enum's order (checked below), so that a Fault added without its
// code stops the build.
constexpr std::array<std::pair<Fault, std::uint32_t>, fault_count> fault_codes{{
    {Fault::header_checksum, ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH},
    {Fault::header_version, ERROR_VHD_SPARSE_HEADER_UNSUPPORTED_VERSION},
    {Fault::block_size, ERROR_VHD_INVALID_BLOCK_SIZE},
    {Fault::parent_not_opened, ERROR_VHD_INVALID_STATE},
    {Fault::not_a_disk, ERROR_VIRTDISK_NOT_VIRTUAL_DISK},
    {Fault::range_outside_disk, ERROR_INVALID_PARAMETER},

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

    {Fault::truncated, ERROR_VHD_INVALID_FILE_SIZE},
    {Fault::header_corrupt, ERROR_VHD_SPARSE_HEADER_CORRUPT},
    {Fault::log_unreplayable, ERROR_VHD_METADATA_READ_FAILURE},
    {Fault::region_table_corrupt, ERROR_VHD_METADATA_READ_FAILURE},
    {Fault::metadata_corrupt, ERROR_VHD_METADATA_READ_FAILURE},
    {Fault::unknown_required, ERROR_VHD_FORMAT_UNSUPPORTED_VERSION},
    {Fault::virtual_size, ERROR_VHD_INVALID_SIZE},
    {Fault::bat_corrupt, ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
    {Fault::sector_bitmap_corrupt, ERROR_VHD_BITMAP_MISMATCH},

    {Fault::parent_not_found, ERROR_VHD_PARENT_VHD_NOT_FOUND},
    {Fault::parent_mismatch, ERROR_VHD_CHILD_PARENT_ID_MISMATCH},
    {Fault::chain_cycle, ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED},
    {Fault::parent_access_denied, ERROR_VHD_PARENT_VHD_ACCESS_DENIED},
    {Fault::parent_damaged, ERROR_VHD_DIFFERENCING_CHAIN_ERROR_IN_PARENT},

    {Fault::file_not_found, ERROR_FILE_NOT_FOUND},
    {Fault::folder_not_found, ERROR_PATH_NOT_FOUND},
    {Fault::access_denied, ERROR_ACCESS_DENIED},
    {Fault::in_use, ERROR_SHARING_VIOLATION},
    {Fault::name_too_long, ERROR_FILENAME_EXCED_RANGE},
    {Fault::end_of_file, ERROR_HANDLE_EOF},
    {Fault::read_fault, ERROR_READ_FAULT},
    {Fault::write_fault, ERROR_WRITE_FAULT},
    {Fault::disk_full, ERROR_DISK_FULL},
    {Fault::no_memory, ERROR_NOT_ENOUGH_MEMORY},

    {Fault::tracking_disabled, ERROR_VHD_CHANGE_TRACKING_DISABLED},
    {Fault::tracking_id_unknown, ERROR_VHD_MISSING_CHANGE_TRACKING_INFORMATION},
    {Fault::tracking_record_corrupt, ERROR_FILE_CORRUPT},
    {Fault::too_many_blocks, ERROR_NOT_SUPPORTED},
    {Fault::no_randomness, ERROR_GEN_FAILURE},

    {Fault::seek_too_far, ERROR_NEGATIVE_SEEK},
    {Fault::internal, ERROR_INTERNAL_ERROR},

    {Fault::system, 0},  // the code the error carries
}};

constexpr bool rows_in_enum_order() {
  for (std::size_t i = 0; i < fault_codes.size(); ++i)
    if (static_cast<std::size_t>(fault_codes[i].first) != i) return false;
  return true;
}
static_assert(rows_in_enum_order(), "one row per Fault, in the order of the enum");

}  // namespace

std::uint32_t code_of(Error error) {
  if (error.fault() == Fault::system) return error.system_code();
  const auto index = static_cast<std::size_t>(error.fault());
  return index < fault_codes.size() ? fault_codes[index].second : ERROR_INTERNAL_ERROR;
}

vdisk::VirtualDiskError to_disk_error(Error error) { return vdisk::VirtualDiskError{code_of(error)}; }

std::ostream& operator<<(std::ostream& out, Error error) {
  const auto flags = out.flags();
  out << "fault " << std::dec << static_cast<unsigned>(error.fault()) << " (code 0x" << std::hex << code_of(error) << ")";
  out.flags(flags);
  return out;
}

}  // namespace vdiskd::platform::portable
