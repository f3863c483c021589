#include <gtest/gtest.h>

#include "api/api_harness.h"
#include "api/range_lists.h"
#include "web/router.h"
#include "text/debug_quoted.h"

namespace vdiskd::api {
namespace {

using vdisk::RangeList;

// The body guard alone, as the POST route runs it.
struct BodyOutcome {
  std::expected<RangeList, web::HttpStatus> result;
  std::string lines;
};

BodyOutcome guard(std::string text, std::optional<std::uint64_t> limit = std::nullopt, bool failing = false) {
  const config::Limits limits = testing::json_limits(limit);
  auto reader = testing::test_body(std::move(text), failing);
  web::Body body(reader);
  (void)body.fill_peek();
  std::optional<std::expected<RangeList, web::HttpStatus>> result;
  std::string lines = testing::log_lines([&] { result = read_range_list_body(limits, body); });
  return {std::move(*result), lines};
}

TEST(RangeListBody, Accepted) {
  struct Case {
    std::string body;
    RangeList ranges;
  };
  const Case cases[] = {
      {"[]", {}},
      {" \n\t[ ] \r\n", {}},
      {R"([{"length":2,"offset":1}])", {{1, 2}}},
      {"[[1,2]]", {{1, 2}}},
      {R"([{"offset":1,"length":2,"note":{"a":[1,2,{"b":null}]}}])", {{1, 2}}},
      {R"([{"x":-1.5e3,"offset":1,"y":"s","length":2,"z":[true]}])", {{1, 2}}},
      {R"([{"off\u0073et":1,"length":2}])", {{1, 2}}},
      {"[[-0,0],[18446744073709551615,1]]", {{0, 0}, {18446744073709551615ull, 1}}},
      {R"([[5,1],{"offset":0,"length":512},[5,1]])", {{5, 1}, {0, 512}, {5, 1}}},
      {R"([{"x":1e400,"offset":1,"y":[-)" + std::string(400, '9') + R"(],"length":2}])", {{1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto outcome = guard(c.body);
    ASSERT_TRUE(outcome.result) << outcome.lines;
    EXPECT_EQ(*outcome.result, c.ranges);
    EXPECT_EQ(outcome.lines, "");
  }
}

TEST(RangeListBody, Refused) {
  struct Case {
    std::string body;
    std::uint16_t status;
    std::string description;  // empty: not compared
  };
  const Case cases[] = {
      {R"([{"Offset":1,"length":2}])", 422, "missing field `offset`"},
      {R"([{"offset":1}])", 422, "missing field `length`"},
      {R"([{"offset":1,"offset":2,"length":3}])", 422, "duplicate field `offset`"},
      {R"([{"length":1,"offset":2,"length":3}])", 422, "duplicate field `length`"},
      {"[[]]", 422, "invalid length 0, expected struct VirtualDiskChangeRange with 2 elements"},
      {"[[1]]", 422, "invalid length 1, expected struct VirtualDiskChangeRange with 2 elements"},
      {R"({"offset":1,"length":2})", 422, "invalid type: map, expected a sequence"},
      {"5", 422, "invalid type: integer `5`, expected a sequence"},
      {R"(["x"])", 422, "invalid type: string \"x\", expected struct VirtualDiskChangeRange"},
      {"[null]", 422, "invalid type: null, expected struct VirtualDiskChangeRange"},
      {"[true]", 422, "invalid type: boolean `true`, expected struct VirtualDiskChangeRange"},
      {R"([{"offset":-1,"length":2}])", 422, "invalid value: integer `-1`, expected u64"},
      {R"([{"offset":1.0,"length":2}])", 422, "invalid type: floating point `1.0`, expected u64"},
      {R"([{"offset":1e2,"length":2}])", 422, "invalid type: floating point `1e2`, expected u64"},
      {R"([{"offset":"1","length":2}])", 422, "invalid type: string \"1\", expected u64"},
      {R"([{"offset":[1],"length":2}])", 422, "invalid type: sequence, expected u64"},
      {"[[1,{}]]", 422, "invalid type: map, expected u64"},
      {"[[18446744073709551616,1]]", 422, ""},
      {"[[1,2,3]]", 400, "trailing characters"},
      {"[[1,2,\"x\"]]", 400, "trailing characters"},
      {"[[1,2,]]", 400, ""},
      {"[] x", 400, "trailing characters"},
      {"[][]", 400, "trailing characters"},
      {"", 400, "EOF while parsing a value"},
      {R"([{"offset":1,)", 400, "EOF while parsing a value"},
      {"[01]", 400, ""},
      {"\xEF\xBB\xBF[]", 400, "expected value"},
      {"[1e400]", 422, "invalid type: floating point `1e400`, expected struct VirtualDiskChangeRange"},
      {R"([{"offset":1e400,"length":2}])", 422, "invalid type: floating point `1e400`, expected u64"},
      {std::string("[[1,2]]\0[", 9), 400, "trailing characters"},
      {std::string("[[1,2]\0,[3,4]]", 14), 400,
       "syntax error while parsing array - invalid literal; last read: '2]<U+0000>'; expected ']'"},
      {"[{\"offset\":01,\"length\":1}]", 400, ""},
      {"[1 2]", 400, ""},
      {"[\"\\q\"]", 400, ""},
      {"[\"abc", 400, ""},
      {"[{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}]", 400, "recursion limit exceeded"},
      {"[-01]", 400, ""},
      {"[[1,2] [3,4]]", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto outcome = guard(c.body);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().code, c.status);
    EXPECT_TRUE(outcome.lines.starts_with("    => Error: Couldn't parse JSON body: Error(\"")) << outcome.lines;
    if (!c.description.empty()) {
      EXPECT_NE(outcome.lines.find("Error(" + text::debug_quoted(c.description) + ", line: "), std::string::npos)
          << outcome.lines;
    }
  }
}

TEST(RangeListBody, NestingUpToTheLimitIsReadAndSkipped) {
  std::string deep = std::string(126, '[') + std::string(126, ']');
  auto outcome = guard(R"([{"offset":1,"length":2,"x":)" + deep + "}]");
  ASSERT_TRUE(outcome.result) << outcome.lines;
}

TEST(RangeListBody, RefusalNamesLineAndColumn) {
  auto outcome = guard("[\n  {\"offset\":1},\n  [1]\n]");
  EXPECT_EQ(outcome.lines, "    => Error: Couldn't parse JSON body: Error(\"missing field `length`\", line: 2, column: 14)\n");
}

TEST(RangeListBody, ReadFailuresAndBadUtf8Are400WithoutALogLine) {
  for (auto outcome : {guard("[]", std::nullopt, true), guard("[\"\xFF\"]"), guard("[\xC3]")}) {
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().code, 400);
    EXPECT_EQ(outcome.lines, "");
  }
}

TEST(RangeListBody, TheJsonLimitCutsTheBody) {
  std::string forty = R"([{"offset":1,"length":2},[3,4],[5,60]])";
  ASSERT_EQ(forty.size(), 38u);
  forty += "  ";
  EXPECT_EQ(guard(forty, 16).result.error().code, 400);
  EXPECT_TRUE(guard(forty, 40).result);
  EXPECT_TRUE(guard("[]  \n\n", 2).result);  // a complete array within the limit stands
  std::string big = "[" + std::string(2 << 20, ' ') + "]";
  EXPECT_EQ(guard(big).result.error().code, 400);  // default limit: 1 MiB
  EXPECT_TRUE(guard(big, 3 << 20).result);
}

}  // namespace
}  // namespace vdiskd::api
