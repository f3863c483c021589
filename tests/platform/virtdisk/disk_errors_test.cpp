// The VirtDisk backend's one table from Windows codes to the disk table's kinds of failure.

#include "platform/virtdisk/disk_errors.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/error_codes.h"
#include "platform/error_messages.h"

namespace vdiskd::platform::virtdisk {
namespace {

using Kind = vdisk::DiskErrorKind;

// The codes with an answer of their own keep exactly that meaning; a code the table does not list
// is other, and nothing else becomes a kind the service answers on.
TEST(VirtDiskErrorKinds, TheCodesWithAnAnswerOfTheirOwnKeepTheirMeaning) {
  struct Row {
    std::uint32_t code;
    Kind kind;
  };
  const Row rows[] = {
      {ERROR_FILE_NOT_FOUND, Kind::not_found},
      {ERROR_PATH_NOT_FOUND, Kind::not_found},
      {ERROR_VHD_INVALID_TYPE, Kind::no_parent},
      {ERROR_VHD_MISSING_CHANGE_TRACKING_INFORMATION, Kind::unknown_change_id},
      {ERROR_SHARING_VIOLATION, Kind::in_use},
      {ERROR_LOCK_VIOLATION, Kind::tracking_locked},
      {ERROR_ACCESS_DENIED, Kind::access_denied},
      {ERROR_VIRTDISK_NOT_VIRTUAL_DISK, Kind::not_a_disk},
      {ERROR_READ_FAULT, Kind::io},
      {ERROR_FILE_CORRUPT, Kind::corrupt},
      {0xC03A000Du, Kind::parent_unusable},
      {ERROR_INTERNAL_ERROR, Kind::other},
      {123, Kind::other},
      {0xFFFFFFFFu, Kind::other},
  };
  for (const Row& row : rows) EXPECT_EQ(kind_of(row.code), row.kind) << "code " << row.code;
  for (std::uint32_t code = 0; code < 0x10000; ++code) {
    const Kind kind = kind_of(code);
    EXPECT_EQ(kind == Kind::not_found, code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) << code;
    if (kind == Kind::not_found) continue;
    EXPECT_NE(kind, Kind::no_parent) << code;
    EXPECT_NE(kind, Kind::unknown_change_id) << code;
  }
}

// The code, the call's name and the way the report reads it go on as given.
// The system's message for the code, as the report gives it.
vdisk::DiskError with_message(vdisk::DiskError error) {
  error.message = error_message(error.code);
  return error;
}

TEST(VirtDiskErrorKinds, ADiskErrorKeepsTheCodeAndTheCall) {
  EXPECT_EQ(disk_error(VirtualDiskError{32}, "AttachVirtualDisk"),
            with_message(vdisk::DiskError::of_disk(Kind::in_use, 32, "AttachVirtualDisk")));
  EXPECT_EQ(disk_error(CallError{VirtualDiskError{ERROR_VHD_INVALID_TYPE}}),
            with_message(vdisk::DiskError::of_disk(Kind::no_parent, ERROR_VHD_INVALID_TYPE)));
  EXPECT_EQ(disk_error(CallError{UndecodableText{}}, "GetVirtualDiskPhysicalPath"), vdisk::DiskError::undecodable());
  EXPECT_EQ(device_error("ReadFile", ERROR_READ_FAULT),
            with_message(vdisk::DiskError::of_device(Kind::io, "ReadFile", ERROR_READ_FAULT)));
}

}  // namespace
}  // namespace vdiskd::platform::virtdisk
