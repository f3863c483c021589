#include <gtest/gtest.h>

#include "api/api_harness.h"
#include "api/rct.h"
#include "platform/error_codes.h"

namespace vdiskd::api {
namespace {

using testing::ApiHarness;
using testing::with_key;

TEST(RctRoutes, GetReportsTheStateAndIgnoresAQuery) {
  ApiHarness h;
  h.platform.rct_enabled = 7;
  h.platform.rct_newer_changes = 1;
  h.platform.rct_id = u"rctX:\u00e9";
  auto answer = h.call("GET", "/vdisk/C:%5Cd/rct?enabled=true");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  EXPECT_EQ(answer.body, "{\"enabled\":true,\"newer_changes\":true,\"most_recent_id\":\"rctX:\xC3\xA9\"}");
  EXPECT_TRUE(h.platform.sets.empty());
  EXPECT_EQ(h.platform.opens.at(0).parameters.Version3.ReadOnly, 1);

  ApiHarness off;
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
    ApiHarness h;
    auto answer = h.call("PUT", c.target);
    if (!c.set) {
      EXPECT_EQ(answer.status, 404);
      EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_TRUE(h.platform.opens.empty());
      continue;
    }
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "<absent>");
    EXPECT_EQ(answer.body, "");
    ASSERT_EQ(h.platform.sets.size(), 1u);
    EXPECT_EQ(h.platform.sets[0].ChangeTrackingEnabled, *c.set ? 1 : 0);
    EXPECT_EQ(h.platform.opens.at(0).parameters.Version3.ReadOnly, 0);
    EXPECT_TRUE(h.platform.open_handles.empty());
  }
}

TEST(RctRoutes, UnconvertibleEnabledWarnsWithTheRawValue) {
  ApiHarness h;
  std::string lines = testing::log_lines([&] { h.call("PUT", "/vdisk/C:%5Cd/rct?enabled=%74rue"); });
  EXPECT_NE(lines.find("    => Warning: Failed to parse 'enabled': \"%74rue\"\n"), std::string::npos) << lines;
}

TEST(RctRoutes, GuardRunsBeforeTheParameter) {
  ApiHarness h;
  EXPECT_EQ(h.call("PUT", "/vdisk/C:%5Cd/rct?enabled=bad", {}).status, 401);
}

TEST(RctRoutes, FailuresAnswerNotFoundOr500WithNoHandleLeft) {
  struct Case {
    const char* method;
    std::uint32_t open_result, info_result, set_result;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"PUT", platform::ERROR_FILE_NOT_FOUND, 0, 0, 404},
      {"GET", platform::ERROR_PATH_NOT_FOUND, 0, 0, 404},
      {"PUT", platform::ERROR_SHARING_VIOLATION, 0, 0, 500},
      {"PUT", 0, 0, platform::ERROR_ACCESS_DENIED, 500},
      {"GET", 0, platform::ERROR_FILE_CORRUPT, 0, 500},
  };
  for (const Case& c : cases) {
    ApiHarness h;
    h.platform.open_result = c.open_result;
    if (c.info_result) h.platform.info_results = {c.info_result};
    h.platform.set_result = c.set_result;
    testing::StderrCapture quiet;
    auto answer = h.call(c.method, "/vdisk/C:%5Cx.vhdx/rct?enabled=on");
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(answer.body, "Bad vdisk path: C:\\x.vhdx");
    }
    EXPECT_TRUE(h.platform.open_handles.empty());
  }
}

TEST(RctRoutes, HeadOnTheStateRoute) {
  ApiHarness h;
  auto head = h.call("HEAD", "/vdisk/C:%5Cd/rct");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), "59");
}

}  // namespace
}  // namespace vdiskd::api
