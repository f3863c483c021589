#include <gtest/gtest.h>

#include "api/disk_steps.h"
#include "support/stdout_capture.h"

namespace vdiskd::api {
namespace {

// Only the missing disk at open and the unknown id of a change query have answers of their own.
TEST(DiskFailure, OwnAnswersByStepAndCodeEverythingElseIsUnexpected) {
  struct Case {
    DiskStep step;
    vdisk::DiskError error;
    std::uint16_t status;
    std::string text;  // the not-found text, or a part of the report
  };
  const Case cases[] = {
      {DiskStep::open, vdisk::VirtualDiskError{2}, 404, "Bad vdisk path: C:\\VMs\\missing.vhdx"},
      {DiskStep::open, vdisk::VirtualDiskError{3}, 404, "Bad vdisk path: C:\\VMs\\missing.vhdx"},
      {DiskStep::open, vdisk::VirtualDiskError{5}, 500, "VirtualDiskError { result: 5 }"},
      {DiskStep::open, vdisk::VirtualDiskError{0xC03A0015}, 500, "VirtualDiskError { result: 3225026581 }"},
      {DiskStep::open, vdisk::VirtualDiskError{0xC03A0030}, 500, "VirtualDiskError { result: 3225026608 }"},
      {DiskStep::changes, vdisk::VirtualDiskError{0xC03A0030}, 404, "RCT ID not found: C:\\VMs\\missing.vhdx"},
      {DiskStep::changes, vdisk::VirtualDiskError{2}, 500, "VirtualDiskError { result: 2 }"},
      {DiskStep::other, vdisk::VirtualDiskError{3}, 500, "VirtualDiskError { result: 3 }"},
      {DiskStep::other, vdisk::DeviceError{"ReadFile", 30}, 500, "ReadFile failed: OS error 30"},
      {DiskStep::other, vdisk::UndecodableText{}, 500, "UTF-16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::StderrCapture capture;
    web::RouteOutcome outcome = disk_failure("get_disk_info", c.step, c.error, "C:\\VMs\\missing.vhdx");
    std::string report = capture.finish();
    if (c.status == 404) {
      ASSERT_TRUE(outcome.is_success());
      auto& sized = std::get<web::SizedBody>(outcome.response().body);
      EXPECT_EQ(sized.bytes, c.text);
      EXPECT_EQ(outcome.response().effective_status().code, 404);
      EXPECT_EQ(report, "");
    } else {
      ASSERT_TRUE(outcome.is_failure());
      EXPECT_EQ(outcome.status().code, 500);
      EXPECT_NE(report.find("Unexpected failure in get_disk_info: "), std::string::npos) << report;
      EXPECT_NE(report.find(c.text), std::string::npos) << report;
    }
  }
}

}  // namespace
}  // namespace vdiskd::api
