#include "platform/virtdisk/disk_errors.h"

#include <algorithm>
#include <utility>

#include "platform/error_codes.h"
#include "platform/error_messages.h"

namespace vdiskd::platform::virtdisk {

namespace {

using Kind = vdisk::DiskErrorKind;

struct Row {
  std::uint32_t code;
  Kind kind;
};

// A code not listed is Kind::other: its number says the rest in the report.
constexpr Row code_kinds[] = {
    {ERROR_FILE_NOT_FOUND, Kind::not_found},
    {ERROR_PATH_NOT_FOUND, Kind::not_found},
    {ERROR_VHD_INVALID_TYPE, Kind::no_parent},
    {ERROR_VHD_MISSING_CHANGE_TRACKING_INFORMATION, Kind::unknown_change_id},
    {ERROR_VHD_CHANGE_TRACKING_DISABLED, Kind::tracking_off},
    // Another process holds the file, as the worker process of a running VM holds its disks.
    {ERROR_SHARING_VIOLATION, Kind::in_use},
    // Another process holds a lock on part of a file: on a Hyper-V host the worker process of a
    // running VM holds its disks' change-tracking files so.
    {ERROR_LOCK_VIOLATION, Kind::tracking_locked},
    {ERROR_ACCESS_DENIED, Kind::access_denied},
    {ERROR_VIRTDISK_NOT_VIRTUAL_DISK, Kind::not_a_disk},
    {ERROR_VHD_DRIVE_FOOTER_MISSING, Kind::not_a_disk},
    {ERROR_NOT_SUPPORTED, Kind::not_supported},
    {ERROR_VHD_FORMAT_UNKNOWN, Kind::not_supported},
    {ERROR_VHD_FORMAT_UNSUPPORTED_VERSION, Kind::not_supported},
    {ERROR_VHD_SPARSE_HEADER_UNSUPPORTED_VERSION, Kind::not_supported},
    {ERROR_FILE_CORRUPT, Kind::corrupt},
    {ERROR_DISK_CORRUPT, Kind::corrupt},
    {ERROR_INVALID_DATA, Kind::corrupt},
    {ERROR_VHD_DRIVE_FOOTER_CHECKSUM_MISMATCH, Kind::corrupt},
    {ERROR_VHD_DRIVE_FOOTER_CORRUPT, Kind::corrupt},
    {ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH, Kind::corrupt},
    {ERROR_VHD_SPARSE_HEADER_CORRUPT, Kind::corrupt},
    {ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT, Kind::corrupt},
    {ERROR_VHD_INVALID_BLOCK_SIZE, Kind::corrupt},
    {ERROR_VHD_BITMAP_MISMATCH, Kind::corrupt},
    {ERROR_VHD_METADATA_READ_FAILURE, Kind::corrupt},
    {ERROR_VHD_INVALID_FILE_SIZE, Kind::corrupt},
    {ERROR_VHD_INVALID_SIZE, Kind::corrupt},
    {ERROR_VHD_PARENT_VHD_NOT_FOUND, Kind::parent_unusable},
    {ERROR_VHD_CHILD_PARENT_ID_MISMATCH, Kind::parent_unusable},
    {ERROR_VHD_CHILD_PARENT_TIMESTAMP_MISMATCH, Kind::parent_unusable},
    {ERROR_VHD_PARENT_VHD_ACCESS_DENIED, Kind::parent_unusable},
    {ERROR_VHD_CHILD_PARENT_SIZE_MISMATCH, Kind::parent_unusable},
    {ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED, Kind::parent_unusable},
    {ERROR_VHD_DIFFERENCING_CHAIN_ERROR_IN_PARENT, Kind::parent_unusable},
    {ERROR_CRC, Kind::io},
    {ERROR_WRITE_FAULT, Kind::io},
    {ERROR_READ_FAULT, Kind::io},
    {ERROR_GEN_FAILURE, Kind::io},
    {ERROR_HANDLE_EOF, Kind::io},
    {ERROR_DISK_FULL, Kind::io},
    {ERROR_DEVICE_NOT_CONNECTED, Kind::io},
    {ERROR_NEGATIVE_SEEK, Kind::too_large},
    {ERROR_FILENAME_EXCED_RANGE, Kind::too_large},
    {ERROR_INVALID_PARAMETER, Kind::bad_request},
    {ERROR_NOT_ENOUGH_MEMORY, Kind::no_memory},
};

}  // namespace

vdisk::DiskErrorKind kind_of(std::uint32_t code) {
  const auto* row = std::find_if(std::begin(code_kinds), std::end(code_kinds), [&](const Row& r) { return r.code == code; });
  return row == std::end(code_kinds) ? Kind::other : row->kind;
}

vdisk::DiskError disk_error(VirtualDiskError error, std::string_view call) {
  vdisk::DiskError disk = vdisk::DiskError::of_disk(kind_of(error.result), error.result, call);
  disk.message = error_message(error.result);
  return disk;
}

vdisk::DiskError disk_error(const CallError& error, std::string_view call) {
  if (const auto* code = std::get_if<VirtualDiskError>(&error)) return disk_error(*code, call);
  return vdisk::DiskError::undecodable();
}

vdisk::DiskError device_error(std::string_view call, std::uint32_t code) {
  vdisk::DiskError device = vdisk::DiskError::of_device(kind_of(code), call, code);
  device.message = error_message(code);
  return device;
}

}  // namespace vdiskd::platform::virtdisk
