#include <gtest/gtest.h>

#include "api/api_harness.h"
#include "api/range_lists.h"

namespace vdiskd::api {
namespace {

using vdisk::RangeList;

TEST(RangesQuery, Grammar) {
  struct Case {
    std::string_view query;
    std::optional<RangeList> ranges;  // nothing: refused
    std::string_view message = "";
  };
  const Case cases[] = {
      {"ranges=0:512,1048576:4096", RangeList{{0, 512}, {1048576, 4096}}},
      {"ranges=+0:+512", RangeList{{0, 512}}},
      {"ranges=007:1", RangeList{{7, 1}}},
      {"ranges=0:0", RangeList{{0, 0}}},
      {"ranges=5:1,5:1", RangeList{{5, 1}, {5, 1}}},
      {"ranges=0:18446744073709551615", RangeList{{0, 18446744073709551615ull}}},
      {"ranges=0:1&ranges=2:3", RangeList{{2, 3}}},
      {"a=b=c&ranges=4:5", RangeList{{4, 5}}},
      {"ranges=0:512:1", std::nullopt, "Too many values separated by :"},
      {"ranges=0:x:1", std::nullopt, "Too many values separated by :"},
      {"ranges=0", std::nullopt},
      {"ranges=", std::nullopt},
      {"ranges", std::nullopt},
      {"ranges=0:512,", std::nullopt},
      {"ranges=0:1,,2:3", std::nullopt},
      {"ranges=0:-1", std::nullopt},
      {"ranges=0:+", std::nullopt},
      {"ranges=0:%31", std::nullopt},
      {"ranges=0%3A512", std::nullopt},
      {"ranges=0:5 12", std::nullopt},
      {"ranges=0:18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"ranges=x&ranges=2:3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto found = find_ranges(c.query);
    if (c.ranges) {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, *c.ranges);
      continue;
    }
    ASSERT_FALSE(found);
    ASSERT_TRUE(std::holds_alternative<RangesRefused>(found.error()));
    if (!c.message.empty()) {
      EXPECT_EQ(std::get<RangesRefused>(found.error()).message, c.message);
    }
  }
}

TEST(RangesQuery, MissingItem) {
  for (std::optional<std::string_view> query : {std::optional<std::string_view>{}, {"RANGES=0:1"}, {"x=1"}}) {
    auto found = find_ranges(query);
    ASSERT_FALSE(found);
    EXPECT_TRUE(std::holds_alternative<RangesMissing>(found.error()));
  }
}

TEST(RangesQuery, RefusalsForwardWithTheirWarningAndOpenNothing) {
  struct Case {
    std::string target;
    std::string line;
  };
  const Case cases[] = {
      {"/vdisk/C:%5Cd/content?ranges=0:512:1",
       "    => Warning: Failed to parse 'ranges': \"Too many values separated by :\"\n"},
      {"/vdisk/C:%5Cd/content?RANGES=0:1", "    => Warning: Missing required query parameter 'ranges'.\n"},
      {"/vdisk/C:%5Cd/content", "    => Warning: Missing required query parameter 'ranges'.\n"},
  };
  for (const Case& c : cases) {
    testing::FakeApiHarness h;
    testing::Answer answer;
    std::string lines = testing::log_lines([&] { answer = h.call("GET", c.target); });
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    EXPECT_TRUE(h.disks.opens().empty());
  }
}

}  // namespace
}  // namespace vdiskd::api
