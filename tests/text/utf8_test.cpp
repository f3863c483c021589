#include "text/utf8.h"

#include <gtest/gtest.h>

namespace vdiskd::text {
namespace {

TEST(Utf8, EachMaximalIllFormedPartBecomesOneReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a\xff", "a" + fffd},
      {"\xf0\x9f\x98", fffd},                 // cut short: one part
      {"\xe2\x82x", fffd + "x"},
      {"\xc0\xaf", fffd + fffd},              // overlong lead, then a lone continuation
      {"\xe0\x80\x80", fffd + fffd + fffd},   // overlong three-byte form
      {"\xed\xa0\x80", fffd + fffd + fffd},   // a surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"\x80\x80", fffd + fffd},
      // Long ASCII runs are checked a word at a time: what follows one still counts.
      {"0123456789abcdef\xc3\xa9", "0123456789abcdef\xc3\xa9"},
      {"0123456789abcdef\xff", "0123456789abcdef" + fffd},
      {"01234567\xe2\x82", "01234567" + fffd},
      {"0123456\xff" "01234567", "0123456" + fffd + "01234567"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replace_invalid_utf8(c.in), c.out) << ::testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace vdiskd::text
