#include <gtest/gtest.h>

#include "config/loader.h"
#include "config/settings.h"
#include "config_env.h"
#include "support/temp_dir.h"

namespace vdiskd::config {
namespace {

using vdiskd::testing::ConfigEnv;
using vdiskd::testing::TempDir;

class LoadSettings : public ::testing::Test {
 protected:
  TempDir dir;
  ConfigEnv env{dir.path()};

  std::string write_config(std::string_view text) {
    return dir.write(config_file_name, text).string();
  }
  Settings load_ok() {
    auto settings = load_settings();
    EXPECT_TRUE(settings) << debug_form(settings.error());
    return settings ? std::move(*settings) : Settings{};
  }
  std::string load_error() {
    auto settings = load_settings();
    return settings ? std::string("no error") : debug_form(settings.error());
  }
};

TEST_F(LoadSettings, WithoutAFileGivesTheProductionDefaults) {
  Settings s = load_ok();
  EXPECT_EQ(s.environment, Environment::production);
  EXPECT_EQ(s.address, "0.0.0.0");
  EXPECT_EQ(s.port, 8000);
  EXPECT_EQ(s.log, LogLevel::critical);
  EXPECT_EQ(s.keep_alive, 5u);
  EXPECT_EQ(s.workers, default_workers());
  EXPECT_EQ(s.limits.forms, 32768u);
  EXPECT_FALSE(s.secret_key_provided);
  EXPECT_FALSE(s.tls);
  EXPECT_FALSE(s.config_path);
  EXPECT_FALSE(s.root_dir);
  EXPECT_TRUE(s.extras.empty());
}

// A service reads the file beside its executable only: one in a parent folder is not its own.
TEST_F(LoadSettings, ASearchInOneFolderOnlyIgnoresTheParents) {
  write_config("[production]\nport = 9001\n");
  std::filesystem::create_directories(dir / "service");
  env.chdir(dir / "service");
  auto beside = load_settings(ConfigSearch{dir / "service"});
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->port, 8000);
  EXPECT_FALSE(beside->config_path);
  dir.write("service/vdiskd.toml", "[production]\nport = 9002\n");
  EXPECT_EQ(load_settings(ConfigSearch{dir / "service"}).value().port, 9002);
  EXPECT_EQ(load_settings(ConfigSearch{dir.path()}).value().port, 9001);
}

TEST_F(LoadSettings, GeneratesANewSecretKeyEachTime) {
  EXPECT_NE(load_ok().secret_key, load_ok().secret_key);
}

TEST_F(LoadSettings, FindsTheFileInAParentDirectory) {
  std::string path = write_config("[production]\nport = 9001\n");
  std::filesystem::create_directories(dir / "a" / "b");
  env.chdir(dir / "a" / "b");
  Settings s = load_ok();
  EXPECT_EQ(s.port, 9001);
  EXPECT_EQ(s.config_path, std::filesystem::path(path));
  EXPECT_EQ(s.root_dir, dir.path());
}

TEST_F(LoadSettings, IgnoresAFileThatIsNotUtf8) {
  write_config("[production]\nport = \"\xff\xfe\"\n[test]\n");
  Settings s = load_ok();
  EXPECT_EQ(s.port, 8000);
  EXPECT_FALSE(s.config_path);
}

TEST_F(LoadSettings, AFileThatCannotBeReadCountsAsAbsent) {
  write_config("[test]\n");
  std::filesystem::create_directories(dir / "sub" / config_file_name);
  env.chdir(dir / "sub");
  Settings s = load_ok();
  EXPECT_FALSE(s.config_path);
}

TEST_F(LoadSettings, SelectsTheEnvironmentByItsShortName) {
  write_config("[dev]\nport = 7000\n[development]\nworkers = 3\n");
  env.set("VDISKD_ENV", "dev");
  Settings s = load_ok();
  EXPECT_EQ(s.environment, Environment::development);
  EXPECT_EQ(s.port, 7000);
  EXPECT_EQ(s.workers, 3);
  EXPECT_EQ(s.address, "localhost");
  EXPECT_EQ(s.log, LogLevel::normal);
}

TEST_F(LoadSettings, GlobalOverridesTheEnvironmentTablesInEveryEnvironment) {
  write_config("[global]\nport = 2\n[production]\nport = 1\n[staging]\nport = 3\n");
  EXPECT_EQ(load_ok().port, 2);
  env.set("VDISKD_ENV", "staging");
  EXPECT_EQ(load_ok().port, 2);
}

TEST_F(LoadSettings, OverrideVariablesBeatTheFile) {
  write_config("[global]\nport = 2\n[production]\nport = 1\n");
  env.set("VDISKD_PORT", "9000");
  EXPECT_EQ(load_ok().port, 9000);
  env.set("VDISKD_ENV", "prod");
  env.set("vdiskd_Port", "9100");  // the prefix in any letter case
  EXPECT_EQ(load_ok().port, 9100);
}

TEST_F(LoadSettings, SkipsTheVariablesOtherPartsRead) {
  env.set("vdiskd_cli_colors", "off");
  env.set("VDISKD_CODEGEN_DEBUG", "1");
  env.set("VDISKD_", "x");
  EXPECT_TRUE(load_ok().extras.empty());
}

TEST_F(LoadSettings, AuthKeyOverrideKeepsTheTypeItIsWrittenIn) {
  env.set("VDISKD_AUTH_KEY", "12345");
  EXPECT_EQ(debug_form(load_ok().get_string("auth_key").error()),
            R"x(BadType("production.auth_key", "a string", "integer", None))x");
  env.set("VDISKD_AUTH_KEY", "\"12345\"");
  EXPECT_EQ(load_ok().get_string("auth_key"), std::string("12345"));
  env.set("VDISKD_AUTH_KEY", "secret ");
  EXPECT_EQ(load_ok().get_string("auth_key"), std::string("secret "));
}

TEST_F(LoadSettings, FileAuthKeyNamesTheFileWhenMistyped) {
  std::string path = write_config("[production]\nauth_key = 5\nother = [1, 2]\n");
  Settings s = load_ok();
  EXPECT_EQ(debug_form(s.get_string("auth_key").error()),
            R"x(BadType("production.auth_key", "a string", "integer", Some(")x" + path + "\"))");
  ASSERT_NE(s.find_extra("other"), nullptr);
  EXPECT_EQ(s.find_extra("other")->toml_text, "[1, 2]");
}

struct ErrorCase {
  std::string name;
  std::string file;  // empty: no file
  std::vector<std::pair<std::string, std::string>> variables;
  std::string form;  // "{path}" stands for the file's path
};

class LoadSettingsError : public LoadSettings, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(LoadSettingsError, Reports) {
  std::string path;
  if (!GetParam().file.empty()) path = write_config(GetParam().file);
  for (const auto& [name, value] : GetParam().variables) env.set(name, value);
  std::string form = GetParam().form;
  if (auto at = form.find("{path}"); at != std::string::npos) form.replace(at, 6, path);
  EXPECT_EQ(load_error(), form);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LoadSettingsError,
    ::testing::Values(
        ErrorCase{"BadEnvCase", "", {{"VDISKD_ENV", "Development"}}, R"x(BadEnv("Development"))x"},
        ErrorCase{"BadEntry", "[production]\n[test]\nport = 1\n", {}, R"x(BadEntry("test", "{path}"))x"},
        ErrorCase{"TopLevelKey", "port = 5\n", {}, R"x(BadType("port", "a table", "integer", Some("{path}")))x"},
        ErrorCase{"KeyRule", "[staging]\nlog = \"Normal\"\n", {},
                  R"x(BadType("staging.log", "a log level (off, debug, normal, critical)", "string", Some("{path}")))x"},
        ErrorCase{"GlobalKeyRule", "[global]\nport = 70000\n", {},
                  R"x(BadType("development.port", "a 16-bit unsigned integer", "integer", Some("{path}")))x"},
        ErrorCase{"UnquotedComma", "", {{"VDISKD_EXTRA", "a,b"}}, "BadEnvVal(\"extra\", \"a,b\", \"unexpected character ',' at position 1\")"},
        ErrorCase{"UnquotedCommaInTheKey", "", {{"VDISKD_AUTH_KEY", "a,b"}},
                  "BadEnvVal(\"auth_key\", \"[redacted]\", \"unexpected character at position 1\")"},
        ErrorCase{"OverrideRefused", "", {{"VDISKD_PORT", "70000"}},
                  R"x(BadEnvVal("port", "70000", "expected a 16-bit unsigned integer, but found integer"))x"},
        ErrorCase{"OverrideUnknownTlsKey", "", {{"VDISKD_TLS", "{certs=\"c\",key=\"k\",x=1}"}},
                  R"x(UnknownKey("development.tls.x"))x"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LoadSettings, SyntaxErrorsAreParseErrors) {
  write_config("[production\n");
  auto settings = load_settings();
  ASSERT_FALSE(settings);
  EXPECT_TRUE(std::holds_alternative<ParseError>(settings.error()));
}

}  // namespace
}  // namespace vdiskd::config
