/*
 * Checks the text of disk errors, bare and wrapped in DiskError.
 */
#include "vdisk/records.h"

#include <gtest/gtest.h>

namespace vdiskd::vdisk {
namespace {

TEST(VirtualDiskErrorText, NamesTheCodeInUnsignedDecimal) {
  EXPECT_EQ(to_text(VirtualDiskError{5}), "VirtualDiskError { result: 5 }");
  // The top bit is set here, so a signed 32-bit conversion would print a negative number.
  EXPECT_EQ(to_text(VirtualDiskError{0xC03A001B}), "VirtualDiskError { result: 3225026587 }");
  EXPECT_EQ(to_text(DiskError{VirtualDiskError{0xC03A001B}}), "VirtualDiskError { result: 3225026587 }");
  EXPECT_EQ(to_text(DiskError{DeviceError{"ReadFile", 30}}), "ReadFile failed: OS error 30");
}

}  // namespace
}  // namespace vdiskd::vdisk
