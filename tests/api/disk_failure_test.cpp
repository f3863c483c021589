#include <gtest/gtest.h>

#include "api/disk_steps.h"
#include "support/stdout_capture.h"

namespace vdiskd::api {
namespace {

// Only the missing disk at open and the unknown id of a change query have answers of their own;
// the report of any other failure names the platform's code as the backend gave it.
TEST(DiskFailure, OwnAnswersByStepAndKindEverythingElseIsUnexpected) {
  struct Case {
    DiskStep step;
    vdisk::DiskError error;
    std::uint16_t status;
    std::string text;  // the not-found text, or a part of the report
  };
  using vdisk::DiskError;
  using Kind = vdisk::DiskErrorKind;
  const Case cases[] = {
      {DiskStep::open, DiskError::of_disk(Kind::not_found, 2), 404, "Bad vdisk path: C:\\VMs\\missing.vhdx"},
      {DiskStep::open, DiskError::of_disk(Kind::not_found, 3), 404, "Bad vdisk path: C:\\VMs\\missing.vhdx"},
      {DiskStep::open, DiskError::of_disk(Kind::access_denied, 5), 500, "VirtualDiskError { result: 5 }"},
      {DiskStep::open, DiskError::of_disk(Kind::not_a_disk, 0xC03A0015), 500, "VirtualDiskError { result: 3225026581 }"},
      {DiskStep::open, DiskError::of_disk(Kind::unknown_change_id, 0xC03A0030), 500,
       "VirtualDiskError { result: 3225026608 }"},
      {DiskStep::changes, DiskError::of_disk(Kind::unknown_change_id, 0xC03A0030), 404,
       "RCT ID not found: C:\\VMs\\missing.vhdx"},
      {DiskStep::changes, DiskError::of_disk(Kind::not_found, 2), 500, "VirtualDiskError { result: 2 }"},
      {DiskStep::other, DiskError::of_disk(Kind::not_found, 3), 500, "VirtualDiskError { result: 3 }"},
      {DiskStep::other, DiskError::of_device(Kind::io, "ReadFile", 30), 500, "ReadFile failed: OS error 30"},
      {DiskStep::other, DiskError::undecodable(), 500, "UTF-16"},
      {DiskStep::open, DiskError::of_disk(Kind::in_use, 32, "OpenVirtualDisk"), 500,
       "OpenVirtualDisk failed: VirtualDiskError { result: 32 } (the disk is in use"},
      {DiskStep::other, DiskError::of_disk(Kind::tracking_locked, 33), 500,
       "VirtualDiskError { result: 33 } (another process holds the disk's change-tracking lock"},
      {DiskStep::open, DiskError::of_disk(Kind::other, 123), 500, "VirtualDiskError { result: 123 }"},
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
