#pragma once
// The Win32 and VirtDisk result codes the backends use, by their SDK names. They stay inside
// platform/: a backend carries them in a disk error for the log, and turns them into the disk
// table's kinds of failure in its one table.

#include <cstdint>

#ifdef _WIN32
// The SDK spells these codes as untyped macros, which would stand in for our names in every file
// that sees <windows.h>. The constants below have the same names and values; once winerror.h is
// in (its guard keeps it from coming back), the macros give way to them.
#include <winerror.h>
#undef ERROR_SUCCESS
#undef ERROR_FILE_NOT_FOUND
#undef ERROR_PATH_NOT_FOUND
#undef ERROR_VHD_INVALID_TYPE
#undef ERROR_VHD_MISSING_CHANGE_TRACKING_INFORMATION
#undef ERROR_ACCESS_DENIED
#undef ERROR_INVALID_HANDLE
#undef ERROR_NOT_ENOUGH_MEMORY
#undef ERROR_INVALID_DATA
#undef ERROR_INTERNAL_ERROR
#undef ERROR_SHARING_VIOLATION
#undef ERROR_LOCK_VIOLATION
#undef ERROR_HANDLE_EOF
#undef ERROR_NOT_SUPPORTED
#undef ERROR_INVALID_PARAMETER
#undef ERROR_INSUFFICIENT_BUFFER
#undef ERROR_NEGATIVE_SEEK
#undef ERROR_FILENAME_EXCED_RANGE
#undef ERROR_CRC
#undef ERROR_WRITE_FAULT
#undef ERROR_READ_FAULT
#undef ERROR_DISK_FULL
#undef ERROR_GEN_FAILURE
#undef ERROR_DEVICE_NOT_CONNECTED
#undef ERROR_FILE_CORRUPT
#undef ERROR_MOD_NOT_FOUND
#undef ERROR_PROC_NOT_FOUND
#undef ERROR_PRIVILEGE_NOT_HELD
#undef ERROR_DISK_CORRUPT
#undef ERROR_VHD_DRIVE_FOOTER_MISSING
#undef ERROR_VHD_DRIVE_FOOTER_CHECKSUM_MISMATCH
#undef ERROR_VHD_DRIVE_FOOTER_CORRUPT
#undef ERROR_VHD_FORMAT_UNKNOWN
#undef ERROR_VHD_FORMAT_UNSUPPORTED_VERSION
#undef ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH
#undef ERROR_VHD_SPARSE_HEADER_UNSUPPORTED_VERSION
#undef ERROR_VHD_SPARSE_HEADER_CORRUPT
#undef ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT
#undef ERROR_VHD_INVALID_BLOCK_SIZE
#undef ERROR_VHD_BITMAP_MISMATCH
#undef ERROR_VHD_PARENT_VHD_NOT_FOUND
#undef ERROR_VHD_CHILD_PARENT_ID_MISMATCH
#undef ERROR_VHD_CHILD_PARENT_TIMESTAMP_MISMATCH
#undef ERROR_VHD_METADATA_READ_FAILURE
#undef ERROR_VHD_INVALID_SIZE
#undef ERROR_VHD_INVALID_FILE_SIZE
#undef ERROR_VIRTDISK_NOT_VIRTUAL_DISK
#undef ERROR_VHD_PARENT_VHD_ACCESS_DENIED
#undef ERROR_VHD_CHILD_PARENT_SIZE_MISMATCH
#undef ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED
#undef ERROR_VHD_DIFFERENCING_CHAIN_ERROR_IN_PARENT
#undef ERROR_VHD_INVALID_STATE
#undef ERROR_VHD_CHANGE_TRACKING_DISABLED
#endif

namespace vdiskd::platform {

inline constexpr std::uint32_t ERROR_SUCCESS = 0;
// The codes with a meaning of their own at the disk table: no disk at the path, a disk without a
// parent, a change-tracking id the disk does not know.
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr std::uint32_t ERROR_VHD_INVALID_TYPE = 0xC03A001B;
inline constexpr std::uint32_t ERROR_VHD_MISSING_CHANGE_TRACKING_INFORMATION = 0xC03A0030;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t ERROR_INVALID_DATA = 13;
inline constexpr std::uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr std::uint32_t ERROR_LOCK_VIOLATION = 33;
inline constexpr std::uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_DISK_FULL = 112;
inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr std::uint32_t ERROR_NEGATIVE_SEEK = 131;
inline constexpr std::uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr std::uint32_t ERROR_CRC = 23;
inline constexpr std::uint32_t ERROR_WRITE_FAULT = 29;
inline constexpr std::uint32_t ERROR_READ_FAULT = 30;
inline constexpr std::uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr std::uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr std::uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr std::uint32_t ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr std::uint32_t ERROR_PRIVILEGE_NOT_HELD = 1314;
// code_of falls back to this for a Fault value outside its table.
inline constexpr std::uint32_t ERROR_INTERNAL_ERROR = 1359;
inline constexpr std::uint32_t ERROR_FILE_CORRUPT = 1392;
inline constexpr std::uint32_t ERROR_DISK_CORRUPT = 1393;

// From here on the codes have their top bit set: 0xC03A0001 is 3225026561, above the largest
// signed 32-bit value, 2147483647. They have to stay unsigned, because a signed copy widened to 64
// bits would turn negative.
inline constexpr std::uint32_t ERROR_VHD_DRIVE_FOOTER_MISSING = 0xC03A0001;
inline constexpr std::uint32_t ERROR_VHD_DRIVE_FOOTER_CHECKSUM_MISMATCH = 0xC03A0002;
inline constexpr std::uint32_t ERROR_VHD_DRIVE_FOOTER_CORRUPT = 0xC03A0003;
inline constexpr std::uint32_t ERROR_VHD_FORMAT_UNKNOWN = 0xC03A0004;
// Shared by a VHD footer of an unknown major version and a VHDX file that requires a region or
// item the reader does not know.
inline constexpr std::uint32_t ERROR_VHD_FORMAT_UNSUPPORTED_VERSION = 0xC03A0005;
inline constexpr std::uint32_t ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH = 0xC03A0006;
inline constexpr std::uint32_t ERROR_VHD_SPARSE_HEADER_UNSUPPORTED_VERSION = 0xC03A0007;
// Four faults end in this code, among them a wrong header cookie and a parent locator outside the
// file, so the Fault tells more than the code does.
inline constexpr std::uint32_t ERROR_VHD_SPARSE_HEADER_CORRUPT = 0xC03A0008;
// The numbering has gaps, here from 0xC03A0008 to 0xC03A000A, so a value cannot be found by
// counting on from its neighbour.
inline constexpr std::uint32_t ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT = 0xC03A000A;
inline constexpr std::uint32_t ERROR_VHD_INVALID_BLOCK_SIZE = 0xC03A000B;
inline constexpr std::uint32_t ERROR_VHD_BITMAP_MISMATCH = 0xC03A000C;
inline constexpr std::uint32_t ERROR_VHD_PARENT_VHD_NOT_FOUND = 0xC03A000D;
inline constexpr std::uint32_t ERROR_VHD_CHILD_PARENT_ID_MISMATCH = 0xC03A000E;
inline constexpr std::uint32_t ERROR_VHD_CHILD_PARENT_TIMESTAMP_MISMATCH = 0xC03A000F;
// Covers three VHDX faults: a log that cannot be replayed, a corrupt region table and corrupt
// metadata.
inline constexpr std::uint32_t ERROR_VHD_METADATA_READ_FAILURE = 0xC03A0010;
inline constexpr std::uint32_t ERROR_VHD_INVALID_SIZE = 0xC03A0012;
inline constexpr std::uint32_t ERROR_VHD_INVALID_FILE_SIZE = 0xC03A0013;
inline constexpr std::uint32_t ERROR_VIRTDISK_NOT_VIRTUAL_DISK = 0xC03A0015;
inline constexpr std::uint32_t ERROR_VHD_PARENT_VHD_ACCESS_DENIED = 0xC03A0016;
inline constexpr std::uint32_t ERROR_VHD_CHILD_PARENT_SIZE_MISMATCH = 0xC03A0017;
inline constexpr std::uint32_t ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED = 0xC03A0018;
inline constexpr std::uint32_t ERROR_VHD_DIFFERENCING_CHAIN_ERROR_IN_PARENT = 0xC03A0019;
// In the fault table this is a read that needs the parent of an image opened for information only.
inline constexpr std::uint32_t ERROR_VHD_INVALID_STATE = 0xC03A001C;
inline constexpr std::uint32_t ERROR_VHD_CHANGE_TRACKING_DISABLED = 0xC03A002A;

}  // namespace vdiskd::platform
