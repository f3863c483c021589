#include "platform/error_messages.h"

#include <gtest/gtest.h>

#include "platform/virtdisk/disk_errors.h"

namespace vdiskd::platform {
namespace {

// A failure's report names the code with the system's message, as an administrator can look it
// up; a code without a known message is reported by its number alone.
TEST(ErrorMessages, ReportsNameTheCodeWithTheSystemsMessage) {
  EXPECT_EQ(error_message(2), "the system cannot find the file specified");
  EXPECT_EQ(error_message(4242), "");
  EXPECT_EQ(vdisk::to_text(virtdisk::disk_error(vdisk::VirtualDiskError{2}, "OpenVirtualDisk")),
            "OpenVirtualDisk failed: VirtualDiskError { result: 2 } (the system cannot find the file specified)");
  EXPECT_EQ(vdisk::to_text(virtdisk::device_error("ReadFile", 30)),
            "ReadFile failed: OS error 30 (the system cannot read from the specified device)");
  EXPECT_EQ(vdisk::to_text(virtdisk::disk_error(vdisk::VirtualDiskError{4242})), "VirtualDiskError { result: 4242 }");
}

}  // namespace
}  // namespace vdiskd::platform
