// The changed-range route over a backend of scripted answers: what the route makes of each
// answer of the disk table.

#include <gtest/gtest.h>

#include "api/api_harness.h"
#include "api/range_lists.h"

namespace vdiskd::api {
namespace {

using testing::FakeApiHarness;
using testing::with_key;
using vdisk::DiskError;
using Kind = vdisk::DiskErrorKind;

TEST(ChangesRoute, AnswersTheRangesOfTheWholeDisk) {
  FakeApiHarness h;
  h.disks.answers.virtual_size = 16 << 20;
  h.disks.answers.changes = vdisk::RangeList{{0, 1048576}, {8388608, 65536}};
  auto answer = h.call("GET", "/vdisk/C:%5Cd.vhdx/rct/rct%3A1/changes");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  EXPECT_EQ(answer.body, R"([{"offset":0,"length":1048576},{"offset":8388608,"length":65536}])");
  EXPECT_EQ(h.disks.events(),
            (std::vector<std::string>{"open", "virtual_size", "changes_since rct:1 0 16777216", "release"}));
  EXPECT_EQ(h.disks.open_disks(), 0);
}

TEST(ChangesRoute, Outcomes) {
  struct Case {
    const char* name;
    std::string target;
    web::Headers headers;
    std::optional<DiskError> open_error, query_error;
    std::uint16_t status;
    std::string body;  // empty: an HTML page
    bool opened;
  };
  const DiskError unknown_id = DiskError::of_disk(Kind::unknown_change_id, 0xC03A0030);
  const Case cases[] = {
      {"no changes", "/vdisk/C:%5Cd/rct/id/changes", with_key(), {}, {}, 200, "[]", true},
      {"unknown id", "/vdisk/C:%5Cd/rct/a%3Ab+c/changes", with_key(), {}, unknown_id, 404, "RCT ID not found: a:b+c",
       true},
      {"missing disk before unknown id", "/vdisk/C:%5Cno.vhdx/rct/x/changes", with_key(), DiskError{Kind::not_found},
       unknown_id, 404, "Bad vdisk path: C:\\no.vhdx", true},
      {"id not UTF-8", "/vdisk/C:%5Cd/rct/%C3/changes", with_key(), {}, {}, 404, "", false},
      {"no key, both segments bad", "/vdisk/%FF/rct/%FF/changes", {}, {}, {}, 401, "", false},
      {"html preferred", "/vdisk/C:%5Cd/rct/id/changes", with_key({{"Accept", "text/html"}}), {}, {}, 404, "", false},
      {"other failure", "/vdisk/C:%5Cd/rct/id/changes", with_key(), {},
       DiskError::of_disk(Kind::tracking_off, 0xC03A002A), 500, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApiHarness h;
    h.disks.answers.open_error = c.open_error;
    if (c.query_error) h.disks.answers.changes = std::unexpected(*c.query_error);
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
    EXPECT_EQ(h.disks.opens().size(), c.opened ? 1u : 0u);
    EXPECT_EQ(h.disks.open_disks(), 0);
  }
}

TEST(ChangesRoute, HeadRunsTheQueryAndAnnouncesTheLength) {
  FakeApiHarness h;
  h.disks.answers.changes = vdisk::RangeList{{0, 512}};
  auto head = h.call("HEAD", "/vdisk/C:%5Cd/rct/id/changes");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(std::string(R"([{"offset":0,"length":512}])").size()));
  EXPECT_EQ(h.disks.events().size(), 4u);  // open, size, the query, release
}

TEST(RangeListWriter, CompactText) {
  EXPECT_EQ(write_range_list({}), "[]");
  EXPECT_EQ(write_range_list({{0, 2097152}, {10485760, 65536}}),
            R"([{"offset":0,"length":2097152},{"offset":10485760,"length":65536}])");
  EXPECT_EQ(write_range_list({{~0ull, 0}}), R"([{"offset":18446744073709551615,"length":0}])");
}

}  // namespace
}  // namespace vdiskd::api
