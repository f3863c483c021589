#include "vdisk/records.h"

#include <gtest/gtest.h>

namespace vdiskd::vdisk {
namespace {

TEST(VirtualDiskErrorText, NamesTheCodeInUnsignedDecimal) {
  EXPECT_EQ(to_text(VirtualDiskError{5}), "VirtualDiskError { result: 5 }");
  EXPECT_EQ(to_text(VirtualDiskError{0xC03A001B}), "VirtualDiskError { result: 3225026587 }");
  EXPECT_EQ(to_text(DiskError::of_disk(DiskErrorKind::no_parent, 0xC03A001B)), "VirtualDiskError { result: 3225026587 }");
  EXPECT_EQ(to_text(DiskError::of_device(DiskErrorKind::io, "ReadFile", 30)), "ReadFile failed: OS error 30");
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
