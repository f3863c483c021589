#include "web/answers.h"

#include <gtest/gtest.h>

namespace vdiskd::web {
namespace {

TEST(Answers, JsonSerialisationFailureIs500) {
  RouteOutcome outcome = json(std::unexpected(std::string("bad float")));
  ASSERT_TRUE(outcome.is_failure());
  EXPECT_EQ(outcome.status().code, 500);
}

TEST(Answers, QuotedLikeADebugString) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"C:\\VMs\\disk.vhdx", R"("C:\\VMs\\disk.vhdx")"},
      {"say \"hi\"\n\t\r", R"("say \"hi\"\n\t\r")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"it's caf\xc3\xa9", "\"it's caf\xc3\xa9\""},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"\xc2\x85", R"("\u{85}")"},
  };
  for (const Case& c : cases) EXPECT_EQ(web::quoted(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace vdiskd::web
