#include "platform/portable/fault.h"

#include <array>
#include <ostream>
#include <utility>

#include "platform/error_codes.h"
#include "platform/error_messages.h"

namespace vdiskd::platform::portable {

namespace {

using Kind = vdisk::DiskErrorKind;

struct Row {
  Fault fault;
  std::uint32_t code;  // what a Windows host gives for the same failure, for the log
  Kind kind;           // what the service makes of it
};

// One row per Fault, in the enum's order (checked below), so that a Fault added without its
// code and kind stops the build.
constexpr std::array<Row, fault_count> fault_rows{{
    {Fault::header_checksum, ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH, Kind::corrupt},
    {Fault::header_version, ERROR_VHD_SPARSE_HEADER_UNSUPPORTED_VERSION, Kind::not_supported},
    {Fault::block_size, ERROR_VHD_INVALID_BLOCK_SIZE, Kind::corrupt},
    {Fault::parent_not_opened, ERROR_VHD_INVALID_STATE, Kind::other},
    {Fault::not_a_disk, ERROR_VIRTDISK_NOT_VIRTUAL_DISK, Kind::not_a_disk},
    {Fault::range_outside_disk, ERROR_INVALID_PARAMETER, Kind::bad_request},

    {Fault::footer_missing, ERROR_VHD_DRIVE_FOOTER_MISSING, Kind::not_a_disk},
    {Fault::footer_checksum, ERROR_VHD_DRIVE_FOOTER_CHECKSUM_MISMATCH, Kind::corrupt},
    {Fault::footer_version, ERROR_VHD_FORMAT_UNSUPPORTED_VERSION, Kind::not_supported},
    {Fault::disk_type_unknown, ERROR_VHD_FORMAT_UNKNOWN, Kind::not_supported},
    {Fault::size_above_limit, ERROR_VHD_INVALID_SIZE, Kind::corrupt},
    {Fault::fixed_file_too_small, ERROR_VHD_INVALID_FILE_SIZE, Kind::corrupt},
    {Fault::header_out_of_file, ERROR_VHD_SPARSE_HEADER_CORRUPT, Kind::corrupt},
    {Fault::header_cookie, ERROR_VHD_SPARSE_HEADER_CORRUPT, Kind::corrupt},
    {Fault::table_out_of_file, ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT, Kind::corrupt},
    {Fault::table_too_small, ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT, Kind::corrupt},
    {Fault::block_out_of_file, ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT, Kind::corrupt},
    {Fault::locator_out_of_file, ERROR_VHD_SPARSE_HEADER_CORRUPT, Kind::corrupt},

    {Fault::truncated, ERROR_VHD_INVALID_FILE_SIZE, Kind::corrupt},
    {Fault::header_corrupt, ERROR_VHD_SPARSE_HEADER_CORRUPT, Kind::corrupt},
    {Fault::log_unreplayable, ERROR_VHD_METADATA_READ_FAILURE, Kind::corrupt},
    {Fault::region_table_corrupt, ERROR_VHD_METADATA_READ_FAILURE, Kind::corrupt},
    {Fault::metadata_corrupt, ERROR_VHD_METADATA_READ_FAILURE, Kind::corrupt},
    {Fault::unknown_required, ERROR_VHD_FORMAT_UNSUPPORTED_VERSION, Kind::not_supported},
    {Fault::virtual_size, ERROR_VHD_INVALID_SIZE, Kind::corrupt},
    {Fault::bat_corrupt, ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT, Kind::corrupt},
    {Fault::sector_bitmap_corrupt, ERROR_VHD_BITMAP_MISMATCH, Kind::corrupt},

    {Fault::parent_not_found, ERROR_VHD_PARENT_VHD_NOT_FOUND, Kind::parent_unusable},
    {Fault::parent_mismatch, ERROR_VHD_CHILD_PARENT_ID_MISMATCH, Kind::parent_unusable},
    {Fault::chain_cycle, ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED, Kind::parent_unusable},
    {Fault::parent_access_denied, ERROR_VHD_PARENT_VHD_ACCESS_DENIED, Kind::parent_unusable},
    {Fault::parent_damaged, ERROR_VHD_DIFFERENCING_CHAIN_ERROR_IN_PARENT, Kind::parent_unusable},
    // Answered as the child itself not being there, as a child outside the roots is.
    {Fault::parent_outside_roots, ERROR_PATH_NOT_FOUND, Kind::not_found},

    {Fault::file_not_found, ERROR_FILE_NOT_FOUND, Kind::not_found},
    {Fault::folder_not_found, ERROR_PATH_NOT_FOUND, Kind::not_found},
    {Fault::access_denied, ERROR_ACCESS_DENIED, Kind::access_denied},
    {Fault::in_use, ERROR_SHARING_VIOLATION, Kind::in_use},
    {Fault::name_too_long, ERROR_FILENAME_EXCED_RANGE, Kind::too_large},
    {Fault::end_of_file, ERROR_HANDLE_EOF, Kind::io},
    {Fault::read_fault, ERROR_READ_FAULT, Kind::io},
    {Fault::write_fault, ERROR_WRITE_FAULT, Kind::io},
    {Fault::disk_full, ERROR_DISK_FULL, Kind::io},
    {Fault::no_memory, ERROR_NOT_ENOUGH_MEMORY, Kind::no_memory},

    {Fault::tracking_disabled, ERROR_VHD_CHANGE_TRACKING_DISABLED, Kind::tracking_off},
    {Fault::tracking_id_unknown, ERROR_VHD_MISSING_CHANGE_TRACKING_INFORMATION, Kind::unknown_change_id},
    {Fault::tracking_record_corrupt, ERROR_FILE_CORRUPT, Kind::corrupt},
    {Fault::tracking_locked, ERROR_LOCK_VIOLATION, Kind::tracking_locked},
    {Fault::too_many_blocks, ERROR_NOT_SUPPORTED, Kind::not_supported},
    {Fault::no_randomness, ERROR_GEN_FAILURE, Kind::io},

    {Fault::seek_too_far, ERROR_NEGATIVE_SEEK, Kind::too_large},
    {Fault::internal, ERROR_INTERNAL_ERROR, Kind::other},

    {Fault::system, 0, Kind::other},  // the code the error carries
}};

constexpr bool rows_in_enum_order() {
  for (std::size_t i = 0; i < fault_rows.size(); ++i)
    if (static_cast<std::size_t>(fault_rows[i].fault) != i) return false;
  return true;
}
static_assert(rows_in_enum_order(), "one row per Fault, in the order of the enum");

}  // namespace

std::uint32_t code_of(Error error) {
  if (error.fault() == Fault::system) return error.system_code();
  const auto index = static_cast<std::size_t>(error.fault());
  return index < fault_rows.size() ? fault_rows[index].code : ERROR_INTERNAL_ERROR;
}

vdisk::DiskErrorKind kind_of(Error error) {
  const auto index = static_cast<std::size_t>(error.fault());
  return index < fault_rows.size() ? fault_rows[index].kind : Kind::other;
}

vdisk::DiskError to_disk_error(Error error) {
  vdisk::DiskError disk = vdisk::DiskError::of_disk(kind_of(error), code_of(error));
  disk.message = error_message(disk.code);
  return disk;
}

vdisk::DiskError to_device_error(std::string_view step, Error error) {
  vdisk::DiskError device = vdisk::DiskError::of_device(kind_of(error), step, code_of(error));
  device.message = error_message(device.code);
  return device;
}

std::ostream& operator<<(std::ostream& out, Error error) {
  const auto flags = out.flags();
  out << "fault " << std::dec << static_cast<unsigned>(error.fault()) << " (code 0x" << std::hex << code_of(error) << ")";
  out.flags(flags);
  return out;
}

}  // namespace vdiskd::platform::portable
