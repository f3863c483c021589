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
  EXPECT_EQ(to_text(DiskError{VirtualDiskError{0xC03A001B}}),
            "VirtualDiskError { result: 3225026587 } (the requested operation cannot be performed on a virtual disk "
            "of this type)");
  EXPECT_EQ(to_text(DiskError{DeviceError{"ReadFile", 30}}),
            "ReadFile failed: OS error 30 (the system cannot read from the specified device)");
  EXPECT_EQ(to_text(DiskError{PlatformCallError{"OpenVirtualDisk", VirtualDiskError{2}}}),
            "OpenVirtualDisk failed: VirtualDiskError { result: 2 } (the system cannot find the file specified)");
  EXPECT_EQ(to_text(DiskError{DeviceError{"ReadFile", 4242}}), "ReadFile failed: OS error 4242");
}

}  // namespace
}  // namespace vdiskd::vdisk
