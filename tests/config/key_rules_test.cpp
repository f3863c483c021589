#include <gtest/gtest.h>

#include <functional>

#include "config/config_error.h"
#include "config/key_rules.h"

namespace vdiskd::config {
namespace {

TomlValue str(std::string s) { return {std::move(s)}; }
TomlValue num(std::int64_t i) { return {i}; }

constexpr const char* valid_secret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

struct AcceptedCase {
  std::string key;
  TomlValue value;
  std::function<bool(const Settings&)> holds;
};

class KeyRuleAccepts : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(KeyRuleAccepts, AppliesTheValue) {
  Settings settings;
  auto applied = apply_key(settings, GetParam().key, GetParam().value);
  ASSERT_TRUE(applied) << debug_form(applied.error());
  EXPECT_TRUE(GetParam().holds(settings));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, KeyRuleAccepts,
    ::testing::Values(
        AcceptedCase{"address", str("127.0.0.1"), [](auto& s) { return s.address == "127.0.0.1"; }},
        AcceptedCase{"address", str("::1"), [](auto& s) { return s.address == "::1"; }},
        AcceptedCase{"address", str("localhost"), [](auto& s) { return s.address == "localhost"; }},
        AcceptedCase{"port", num(0), [](auto& s) { return s.port == 0; }},
        AcceptedCase{"port", num(65535), [](auto& s) { return s.port == 65535; }},
        AcceptedCase{"workers", num(0), [](auto& s) { return s.workers == 0; }},
        AcceptedCase{"workers", num(3), [](auto& s) { return s.workers == 3; }},
        AcceptedCase{"keep_alive", num(0), [](auto& s) { return !s.keep_alive; }},
        AcceptedCase{"keep_alive", num(4294967295),
                     [](auto& s) { return s.keep_alive == 4294967295u; }},
        AcceptedCase{"log", str("debug"), [](auto& s) { return s.log == LogLevel::debug; }},
        AcceptedCase{"log", str("off"), [](auto& s) { return s.log == LogLevel::off; }},
        AcceptedCase{"secret_key", str(valid_secret),
                     [](auto& s) {
                       return s.secret_key_provided && s.secret_key[0] == 0 &&
                              s.secret_key[31] == 31;
                     }},
        AcceptedCase{"limits", {TomlTable{{"json", num(1048576)}, {"forms", num(10)}}},
                     [](auto& s) {
                       return s.limits.forms == 10 && s.limits.find("json") == 1048576u &&
                              s.limits.named.size() == 1;
                     }},
        AcceptedCase{"auth_key", str(""),
                     [](auto& s) { return s.get_string("auth_key") == std::string(""); }},
        AcceptedCase{"other", {TomlArray{num(1), num(2)}}, [](auto& s) {
                       auto* v = s.find_extra("other");
                       return v && v->type_name == "array" && v->toml_text == "[1, 2]" &&
                              !v->string_value;
                     }}));

struct RefusedCase {
  std::string key;
  TomlValue value;
  ConfigError error;
};

class KeyRuleRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(KeyRuleRefuses, WithTheExactError) {
  Settings settings;
  auto applied = apply_key(settings, GetParam().key, GetParam().value);
  ASSERT_FALSE(applied);
  EXPECT_EQ(debug_form(applied.error()), debug_form(GetParam().error));
}

BadType bad(std::string key, std::string expected, std::string found) {
  return {"production." + key, std::move(expected), std::move(found), std::nullopt};
}

constexpr const char* u16 = "a 16-bit unsigned integer";
constexpr const char* level = "a log level (off, debug, normal, critical)";
constexpr const char* secret = "a 256-bit base64 encoded string";

INSTANTIATE_TEST_SUITE_P(
    Rules, KeyRuleRefuses,
    ::testing::Values(
        RefusedCase{"address", num(5), bad("address", "a string", "integer")},
        RefusedCase{"address", str(""), bad("address", "a valid hostname or IP", "string")},
        RefusedCase{"port", num(70000), bad("port", u16, "integer")},
        RefusedCase{"port", num(-1), bad("port", u16, "integer")},
        RefusedCase{"port", str("80"), bad("port", u16, "string")},
        RefusedCase{"workers", num(65536), bad("workers", u16, "integer")},
        RefusedCase{"keep_alive", num(4294967296),
                    bad("keep_alive", "a 32-bit unsigned integer", "integer")},
        RefusedCase{"keep_alive", {1.5}, bad("keep_alive", "a 32-bit unsigned integer", "float")},
        RefusedCase{"log", str("Normal"), bad("log", level, "string")},
        RefusedCase{"log", {true}, bad("log", level, "boolean")},
        RefusedCase{"secret_key", str("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"),
                    bad("secret_key", secret, "string")},
        RefusedCase{"secret_key", str("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8A"),
                    bad("secret_key", secret, "string")},
        RefusedCase{"secret_key", str("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw*Hh8="),
                    bad("secret_key", secret, "string")},
        RefusedCase{"secret_key", num(12), bad("secret_key", secret, "integer")},
        RefusedCase{"tls", num(5), bad("tls", "a table", "integer")},
        RefusedCase{"tls", {TomlTable{{"certs", str("c.pem")}}},
                    bad("tls", "a table with `certs` and `key` entries",
                        "a table with missing entries")},
        RefusedCase{"tls", {TomlTable{{"certs", num(1)}, {"key", str("k.pem")}}},
                    bad("tls.certs", "a string", "integer")},
        RefusedCase{"tls",
                    {TomlTable{{"certs", str("c")}, {"key", str("k")}, {"ca", str("x")}}},
                    UnknownKey{"production.tls.ca"}},
        RefusedCase{"limits", {TomlArray{}}, bad("limits", "a table", "array")},
        RefusedCase{"limits", {TomlTable{{"json", num(-1)}}},
                    bad("limits.json", "an unsigned integer", "integer")},
        RefusedCase{"limits", {TomlTable{{"forms", str("1")}}},
                    bad("limits.forms", "an unsigned integer", "string")}));

TEST(KeyRules, NameTheEnvironmentAndTheFile) {
  Settings settings;
  settings.environment = Environment::staging;
  settings.config_path = "/etc/x/vdiskd.toml";
  auto applied = apply_key(settings, "port", num(-3));
  ASSERT_FALSE(applied);
  EXPECT_EQ(debug_form(applied.error()),
            R"(BadType("staging.port", "a 16-bit unsigned integer", "integer", Some("/etc/x/vdiskd.toml")))");
}

TEST(KeyRules, LimitsStartAgainFromTheDefaults) {
  Settings settings;
  ASSERT_TRUE(apply_key(settings, "limits", {TomlTable{{"json", num(1)}, {"forms", num(2)}}}));
  ASSERT_TRUE(apply_key(settings, "limits", {TomlTable{{"data", num(3)}}}));
  EXPECT_EQ(settings.limits.forms, 32768u);
  EXPECT_FALSE(settings.limits.find("json"));
  EXPECT_EQ(settings.limits.find("data"), 3u);
}

TEST(KeyRules, ALaterExtraReplacesTheEarlierInPlace) {
  Settings settings;
  ASSERT_TRUE(apply_key(settings, "a", num(1)));
  ASSERT_TRUE(apply_key(settings, "b", num(2)));
  ASSERT_TRUE(apply_key(settings, "a", str("x")));
  ASSERT_EQ(settings.extras.size(), 2u);
  EXPECT_EQ(settings.extras[0].key, "a");
  EXPECT_EQ(settings.extras[0].value.toml_text, "\"x\"");
  EXPECT_EQ(settings.get_string("a"), std::string("x"));
}

TEST(KeyRules, GetStringRefusesOtherTypesAndAbsentKeys) {
  Settings settings;
  ASSERT_TRUE(apply_key(settings, "auth_key", num(5)));
  EXPECT_EQ(debug_form(settings.get_string("auth_key").error()),
            R"(BadType("production.auth_key", "a string", "integer", None))");
  EXPECT_EQ(debug_form(settings.get_string("missing").error()), R"(Missing("missing"))");
}

}  // namespace
}  // namespace vdiskd::config
