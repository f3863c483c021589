#include <gtest/gtest.h>

#include "api/api_harness.h"
#include "api/range_lists.h"
#include "platform/error_codes.h"

namespace vdiskd::api {
namespace {

using testing::ApiHarness;
using testing::with_key;

TEST(ChangesRoute, AnswersTheRangesOfTheWholeDisk) {
  ApiHarness h;
  h.platform.virtual_size = 16 << 20;
  h.platform.changes_replies = {{0, {{0, 1048576}}, 8 << 20}, {0, {{8388608, 65536}}, 8 << 20}};
  auto answer = h.call("GET", "/vdisk/C:%5Cd.vhdx/rct/rct%3A1/changes");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  EXPECT_EQ(answer.body, R"([{"offset":0,"length":1048576},{"offset":8388608,"length":65536}])");
  ASSERT_EQ(h.platform.changes.size(), 2u);
  EXPECT_EQ(h.platform.changes[0].id, std::u16string(u"rct:1") + u'\0');
  EXPECT_EQ(h.platform.events.back(), "close disk");
  EXPECT_TRUE(h.platform.open_handles.empty());
}

TEST(ChangesRoute, Outcomes) {
  struct Case {
    const char* name;
    std::string target;
    web::Headers headers;
    std::uint32_t open_result, query_result;
    std::uint16_t status;
    std::string body;  // empty: an HTML page
    bool opened;
  };
  const Case cases[] = {
      {"no changes", "/vdisk/C:%5Cd/rct/id/changes", with_key(), 0, 0, 200, "[]", true},
      {"unknown id", "/vdisk/C:%5Cd/rct/a%3Ab+c/changes", with_key(), 0, 0xC03A0030, 404, "RCT ID not found: a:b+c",
       true},
      {"missing disk before unknown id", "/vdisk/C:%5Cno.vhdx/rct/x/changes", with_key(), 2, 0xC03A0030, 404,
       "Bad vdisk path: C:\\no.vhdx", true},
      {"id not UTF-8", "/vdisk/C:%5Cd/rct/%C3/changes", with_key(), 0, 0, 404, "", false},
      {"no key, both segments bad", "/vdisk/%FF/rct/%FF/changes", {}, 0, 0, 401, "", false},
      {"html preferred", "/vdisk/C:%5Cd/rct/id/changes", with_key({{"Accept", "text/html"}}), 0, 0, 404, "", false},
      {"other failure", "/vdisk/C:%5Cd/rct/id/changes", with_key(), 0, platform::ERROR_VHD_CHANGE_TRACKING_DISABLED, 500,
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiHarness h;
    h.platform.open_result = c.open_result;
    if (c.query_result) h.platform.changes_replies = {{c.query_result, {}, 0}};
    testing::StderrCapture quiet;
    auto answer = h.call("GET", c.target, c.headers);
    std::string report = quiet.finish();
    EXPECT_EQ(answer.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
      EXPECT_NE(answer.header("Content-Type"), "text/html; charset=utf-8");
    }
    if (c.status == 500) {
      EXPECT_NE(report.find("VirtualDiskError { result: 3225026602 }"), std::string::npos);
    }
    EXPECT_EQ(h.platform.opens.size(), c.opened ? 1u : 0u);
    EXPECT_TRUE(h.platform.open_handles.empty());
  }
}

TEST(ChangesRoute, HeadRunsTheQueryAndAnnouncesTheLength) {
  ApiHarness h;
  h.platform.changes_replies = {{0, {{0, 512}}, 1 << 20}};
  auto head = h.call("HEAD", "/vdisk/C:%5Cd/rct/id/changes");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(std::string(R"([{"offset":0,"length":512}])").size()));
  EXPECT_EQ(h.platform.changes.size(), 1u);
}

TEST(RangeListWriter, CompactText) {
  EXPECT_EQ(write_range_list({}), "[]");
  EXPECT_EQ(write_range_list({{0, 2097152}, {10485760, 65536}}),
            R"([{"offset":0,"length":2097152},{"offset":10485760,"length":65536}])");
  EXPECT_EQ(write_range_list({{~0ull, 0}}), R"([{"offset":18446744073709551615,"length":0}])");
}

}  // namespace
}  // namespace vdiskd::api
