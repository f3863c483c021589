#include "text/debug_quoted.h"

#include <gtest/gtest.h>

#include <string>

namespace vdiskd::text {
namespace {

TEST(DebugQuoted, QuotesLikeADebugString) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The input with a NUL passes its length, since a plain literal would end there.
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
  for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace vdiskd::text
