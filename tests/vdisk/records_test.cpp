#include "vdisk/records.h"

#include <gtest/gtest.h>

namespace vdiskd::vdisk {
namespace {

TEST(VirtualDiskErrorText, NamesTheCodeInUnsignedDecimal) {
  EXPECT_EQ(to_text(VirtualDiskError{5}), "VirtualDiskError { result: 5 }");
  EXPECT_EQ(to_text(VirtualDiskError{0xC03A001B}), "VirtualDiskError { result: 3225026587 }");
}

// A report names the code in the record's form and, where the system has one, its message.
TEST(VirtualDiskErrorText, ReportsAddTheSystemsMessage) {
  EXPECT_EQ(to_text(DiskError::of_disk(DiskErrorKind::no_parent, 0xC03A001B)),
            "VirtualDiskError { result: 3225026587 } (the requested operation cannot be performed on a virtual disk "
            "of this type)");
  EXPECT_EQ(to_text(DiskError::of_device(DiskErrorKind::io, "ReadFile", 30)),
            "ReadFile failed: OS error 30 (the system cannot read from the specified device)");
  EXPECT_EQ(to_text(DiskError::of_disk(DiskErrorKind::not_found, 2, "OpenVirtualDisk")),
            "OpenVirtualDisk failed: VirtualDiskError { result: 2 } (the system cannot find the file specified)");
  EXPECT_EQ(to_text(DiskError::of_device(DiskErrorKind::io, "ReadFile", 4242)), "ReadFile failed: OS error 4242");
}

// The report of a failure names the call that refused, as its backend names it, and the code as
// the platform gave it; the kind never shows.
TEST(DiskErrorText, NamesTheCallAndTheCodeNotTheKind) {
  EXPECT_EQ(to_text(DiskError::of_disk(DiskErrorKind::in_use, 32, "AttachVirtualDisk")),
            "AttachVirtualDisk failed: VirtualDiskError { result: 32 } (the process cannot access the file because it "
            "is being used by another process)");
  EXPECT_EQ(to_text(DiskError::of_disk(DiskErrorKind::other, 4242)), "VirtualDiskError { result: 4242 }");
  EXPECT_EQ(to_text(DiskError::undecodable()), "the platform gave text that is not valid UTF-16");
}

}  // namespace
}  // namespace vdiskd::vdisk
