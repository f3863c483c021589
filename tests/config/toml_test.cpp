#include <gtest/gtest.h>

#include "config/toml.h"

namespace vdiskd::config {
namespace {

TEST(TomlReader, KeepsTheFileOrderAndWritesValuesInTomlNotation) {
  auto root = read_toml(R"(
[production]
zeta = "q\"uote\\"
alpha = [1, 2]
when = 1979-05-27T07:32:00Z
ratio = 2.0
inline = { b = 1, a = "x", "two words" = true }

[dev]
)", "/w/vdiskd.toml");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 2u);
  EXPECT_EQ((*root)[0].key, "production");
  EXPECT_EQ((*root)[1].key, "dev");
  const auto& table = std::get<TomlTable>((*root)[0].value.data);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& entry : table) {
    auto extra = to_extra(entry.value);
    seen.emplace_back(entry.key, extra.type_name + " " + extra.toml_text);
  }
  std::vector<std::pair<std::string, std::string>> expected = {
      {"zeta", R"(string "q\"uote\\")"},
      {"alpha", "array [1, 2]"},
      {"when", "datetime 1979-05-27T07:32:00Z"},
      {"ratio", "float 2.0"},
      {"inline", R"(table { b = 1, a = "x", "two words" = true })"},
  };
  EXPECT_EQ(seen, expected);
}

TEST(TomlReader, ReportsSyntaxErrorsWithAPositionCountedFromZero) {
  std::string text = "[production]\nport = = 1\n";
  auto root = read_toml(text, "/w/vdiskd.toml");
  ASSERT_FALSE(root);
  const auto* error = std::get_if<ParseError>(&root.error());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text, text);
  EXPECT_EQ(error->path, "/w/vdiskd.toml");
  EXPECT_FALSE(error->description.empty());
  ASSERT_TRUE(error->position);
  EXPECT_EQ(error->position->first, 1u);
}

}  // namespace
}  // namespace vdiskd::config
