#include "vdisk/records.h"

#include <gtest/gtest.h>

namespace vdiskd::vdisk {
namespace {

TEST(VirtualDiskErrorText, NamesTheCodeInUnsignedDecimal) {
  EXPECT_EQ(to_text(VirtualDiskError{5}), "VirtualDiskError { result: 5 }");
  EXPECT_EQ(to_text(VirtualDiskError{0xC03A001B}), "VirtualDiskError { result: 3225026587 }");
}

// A report names the code in the record's form and, where the backend gave one, the system's
// message for it.
TEST(VirtualDiskErrorText, ReportsAddTheSystemsMessage) {
  DiskError open = DiskError::of_disk(DiskErrorKind::not_found, 2, "OpenVirtualDisk");
  open.message = "the system cannot find the file specified";
  EXPECT_EQ(to_text(open),
            "OpenVirtualDisk failed: VirtualDiskError { result: 2 } (the system cannot find the file specified)");
  DiskError read = DiskError::of_device(DiskErrorKind::io, "ReadFile", 30);
  read.message = "the system cannot read from the specified device";
  EXPECT_EQ(to_text(read), "ReadFile failed: OS error 30 (the system cannot read from the specified device)");
}

// The report of a failure names the call that refused, as its backend names it, and the code as
// the platform gave it; the kind never shows.
TEST(DiskErrorText, NamesTheCallAndTheCodeNotTheKind) {
  EXPECT_EQ(to_text(DiskError::of_disk(DiskErrorKind::in_use, 32, "AttachVirtualDisk")),
            "AttachVirtualDisk failed: VirtualDiskError { result: 32 }");
  EXPECT_EQ(to_text(DiskError::of_disk(DiskErrorKind::other, 32)), "VirtualDiskError { result: 32 }");
  EXPECT_EQ(to_text(DiskError::undecodable()), "the platform gave text that is not valid UTF-16");
}

}  // namespace
}  // namespace vdiskd::vdisk
