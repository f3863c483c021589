// The change-tracking routes over a backend of scripted answers: what the routes make of each
// answer of the disk table.

#include <gtest/gtest.h>

#include <algorithm>

#include "api/api_harness.h"
#include "api/rct.h"

namespace vdiskd::api {
namespace {

using testing::FakeApiHarness;
using testing::with_key;
using vdisk::DiskError;
using Kind = vdisk::DiskErrorKind;

bool was_asked(const FakeApiHarness& h, std::string_view event) {
  const auto events = h.disks.events();
  return std::find(events.begin(), events.end(), event) != events.end();
}

TEST(RctRoutes, GetReportsTheStateAndIgnoresAQuery) {
  FakeApiHarness h;
  h.disks.answers.tracking_state = vdisk::RctInfo{true, true, "rctX:\xC3\xA9"};
  auto answer = h.call("GET", "/vdisk/C:%5Cd/rct?enabled=true");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  EXPECT_EQ(answer.body, "{\"enabled\":true,\"newer_changes\":true,\"most_recent_id\":\"rctX:\xC3\xA9\"}");
  EXPECT_FALSE(was_asked(h, "set_tracking on"));
  EXPECT_EQ(h.disks.opens().at(0).access, vdisk::Access::read_only);

  FakeApiHarness off;
  EXPECT_EQ(off.call("GET", "/vdisk/C:%5Cd/rct").body, R"({"enabled":false,"newer_changes":false,"most_recent_id":""})");
}

TEST(RctRoutes, PutWalksTheQueryForEnabled) {
  struct Case {
    const char* target;
    std::optional<bool> set;  // nothing: the route forwards and the disk is not opened
  };
  const Case cases[] = {
      {"/vdisk/C:%5Cd/rct?enabled=true", true},
      {"/vdisk/C:%5Cd/rct?enabled=on", true},
      {"/vdisk/C:%5Cd/rct?enabled=off", false},
      {"/vdisk/C:%5Cd/rct?enabled=false", false},
      {"/vdisk/C:%5Cd/rct", false},
      {"/vdisk/C:%5Cd/rct?other=1", false},
      {"/vdisk/C:%5Cd/rct?enabled=TRUE", std::nullopt},
      {"/vdisk/C:%5Cd/rct?enabled=1", std::nullopt},
      {"/vdisk/C:%5Cd/rct?enabled=", std::nullopt},
      {"/vdisk/C:%5Cd/rct?enabled", std::nullopt},
      {"/vdisk/C:%5Cd/rct?enabled=%74rue", std::nullopt},
      {"/vdisk/C:%5Cd/rct?enabled=true&enabled=false", false},
      {"/vdisk/C:%5Cd/rct?enabled=maybe&enabled=true", std::nullopt},
      {"/vdisk/C:%5Cd/rct?x=a=b&enabled=true", false},
      {"/vdisk/C:%5Cd/rct?enabled=true&x=a=b&enabled=bad", true},
      {"/vdisk/C:%5Cd/rct?Enabled=true", false},
      {"/vdisk/C:%5Cd/rct?&enabled=on&", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    FakeApiHarness h;
    auto answer = h.call("PUT", c.target);
    if (!c.set) {
      EXPECT_EQ(answer.status, 404);
      EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_TRUE(h.disks.opens().empty());
      continue;
    }
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "<absent>");
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(h.disks.events(),
              (std::vector<std::string>{"open", *c.set ? "set_tracking on" : "set_tracking off", "release"}));
    EXPECT_EQ(h.disks.opens().at(0).access, vdisk::Access::read_write);
    EXPECT_EQ(h.disks.open_disks(), 0);
  }
}

TEST(RctRoutes, UnconvertibleEnabledWarnsWithTheRawValue) {
  FakeApiHarness h;
  std::string lines = testing::log_lines([&] { h.call("PUT", "/vdisk/C:%5Cd/rct?enabled=%74rue"); });
  EXPECT_NE(lines.find("    => Warning: Failed to parse 'enabled': \"%74rue\"\n"), std::string::npos) << lines;
}

TEST(RctRoutes, GuardRunsBeforeTheParameter) {
  FakeApiHarness h;
  EXPECT_EQ(h.call("PUT", "/vdisk/C:%5Cd/rct?enabled=bad", {}).status, 401);
}

TEST(RctRoutes, FailuresAnswerNotFoundOr500WithNoDiskLeftOpen) {
  struct Case {
    const char* method;
    std::optional<DiskError> open_error;
    std::optional<DiskError> state_error, set_error;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"PUT", DiskError{Kind::not_found}, {}, {}, 404},
      {"GET", DiskError{Kind::not_found}, {}, {}, 404},
      {"PUT", DiskError::of_disk(Kind::in_use, 32, "OpenVirtualDisk"), {}, {}, 500},
      {"PUT", {}, {}, DiskError::of_disk(Kind::access_denied, 5), 500},
      {"GET", {}, DiskError::of_disk(Kind::corrupt, 1392), {}, 500},
  };
  for (const Case& c : cases) {
    FakeApiHarness h;
    h.disks.answers.open_error = c.open_error;
    if (c.state_error) h.disks.answers.tracking_state = std::unexpected(*c.state_error);
    if (c.set_error) h.disks.answers.set_tracking = std::unexpected(*c.set_error);
    testing::StderrCapture quiet;
    auto answer = h.call(c.method, "/vdisk/C:%5Cx.vhdx/rct?enabled=on");
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(answer.body, "Bad vdisk path: C:\\x.vhdx");
    }
    EXPECT_EQ(h.disks.open_disks(), 0);
  }
}

TEST(RctRoutes, HeadOnTheStateRoute) {
  FakeApiHarness h;
  auto head = h.call("HEAD", "/vdisk/C:%5Cd/rct");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), "59");
}

}  // namespace
}  // namespace vdiskd::api
