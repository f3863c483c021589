#include <gtest/gtest.h>

#include "config/override_value.h"

namespace vdiskd::config {
namespace {

TomlValue str(std::string s) { return {std::move(s)}; }
TomlValue num(std::int64_t i) { return {i}; }

struct SyntaxCase {
  std::string text;
  TomlValue expected;
};

class OverrideSyntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(OverrideSyntax, ParsesTo) {
  auto parsed = parse_override_value(GetParam().text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(toml_text(*parsed), toml_text(GetParam().expected));
  EXPECT_EQ(*parsed, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, OverrideSyntax,
    ::testing::Values(
        SyntaxCase{"12345", num(12345)}, SyntaxCase{" \t-7", num(-7)}, SyntaxCase{"+5", num(5)},
        SyntaxCase{"\"12345\"", str("12345")}, SyntaxCase{"\"a\\b\"  ", str("a\\b")},
        SyntaxCase{"1.5", {1.5}}, SyntaxCase{"1e3", {1000.0}},
        // Past the 64-bit range an integer still reads as a float.
        SyntaxCase{"9223372036854775808", {9223372036854775808.0}},
        SyntaxCase{"true", {true}}, SyntaxCase{"false", {false}}, SyntaxCase{"True", str("True")},
        SyntaxCase{"abc def ", str("abc def ")}, SyntaxCase{"12 ", str("12 ")},
        SyntaxCase{"", str("")}, SyntaxCase{"a\"b", str("a\"b")},
        SyntaxCase{"[1, 2]", {TomlArray{num(1), num(2)}}}, SyntaxCase{"[ ]", {TomlArray{}}},
        SyntaxCase{"[1,[\"x\",true]] ", {TomlArray{num(1), {TomlArray{str("x"), {true}}}}}},
        SyntaxCase{"{a=1, b c = \"x\"}", {TomlTable{{"a", num(1)}, {"b c", str("x")}}}},
        SyntaxCase{"{}", {TomlTable{}}},
        SyntaxCase{"{certs=\"c.pem\",key=\"k.pem\"}",
                   {TomlTable{{"certs", str("c.pem")}, {"key", str("k.pem")}}}}));

class OverrideSyntaxFailure : public ::testing::TestWithParam<std::string> {};

TEST_P(OverrideSyntaxFailure, IsRefusedWithAReason) {
  auto parsed = parse_override_value(GetParam());
  ASSERT_FALSE(parsed) << toml_text(*parsed);
  EXPECT_FALSE(parsed.error().empty());
}

INSTANTIATE_TEST_SUITE_P(Values, OverrideSyntaxFailure,
                         ::testing::Values("a,b", "abc]", "\"open", "\"a\" b", "[1, 2", "[1,]",
                                           "[1 2]x", "{a}", "{a=1", "{=1}", "x}", "[1] [2]"));

TEST(OverrideNesting, StopsAt128Levels) {
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); };
  EXPECT_TRUE(parse_override_value(nested(128)));
  auto deeper = parse_override_value(nested(129));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), "nesting deeper than 128 at position 128");
}

}  // namespace
}  // namespace vdiskd::config
