#include "config/config_error.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "log/logger.h"
#include "support/stdout_capture.h"

namespace vdiskd::config {
namespace {

struct FormCase {
  ConfigError error;
  std::string form;
};

class DebugForm : public ::testing::TestWithParam<FormCase> {};

TEST_P(DebugForm, Reads) { EXPECT_EQ(debug_form(GetParam().error), GetParam().form); }

INSTANTIATE_TEST_SUITE_P(
    Kinds, DebugForm,
    ::testing::Values(
        FormCase{Io{"No such file or directory", "tls.certs"},
                 R"(Io("No such file or directory", "tls.certs"))"},
        FormCase{BadEnv{"Development"}, R"(BadEnv("Development"))"},
        FormCase{BadEntry{"test", "/w/vdiskd.toml"}, R"(BadEntry("test", "/w/vdiskd.toml"))"},
        FormCase{BadType{"production.auth_key", "a string", "integer", std::nullopt},
                 R"(BadType("production.auth_key", "a string", "integer", None))"},
        FormCase{BadType{"production.auth_key", "a string", "integer", "C:\\VMs\\vdiskd.toml"},
                 R"(BadType("production.auth_key", "a string", "integer", Some("C:\\VMs\\vdiskd.toml")))"},
        FormCase{ParseError{"a = \"\n", "/w/vdiskd.toml", "bad", std::pair<std::size_t, std::size_t>{0, 4}},
                 R"(ParseError("a = \"\n", "/w/vdiskd.toml", "bad", Some((0, 4))))"},
        FormCase{ParseError{"", "p", "d", std::nullopt}, R"(ParseError("", "p", "d", None))"},
        FormCase{BadEnvVal{"extra", "a,b", "unexpected ','"},
                 R"(BadEnvVal("extra", "a,b", "unexpected ','"))"},
        // The two secrets never show, nor a character the override reader quotes from them, nor
        // the file's lines that set them.
        FormCase{BadEnvVal{"auth_key", "a,b", "unexpected ','"},
                 R"(BadEnvVal("auth_key", "[redacted]", "unexpected ','"))"},
        FormCase{BadEnvVal{"secret_key", "\"k\"x", "unexpected character 'x' at position 3"},
                 R"(BadEnvVal("secret_key", "[redacted]", "unexpected character at position 3"))"},
        FormCase{ParseError{"[global]\nport = 1\nauth_key = \"k\\q\"\n'secret_key'=\"s\"\nx = { auth_key = 1, b = 2 }",
                            "/w/vdiskd.toml", "unknown escape sequence '\\q'",
                            std::pair<std::size_t, std::size_t>{2, 13}},
                 R"(ParseError("[global]\nport = 1\nauth_key = [redacted]\n'secret_key'= [redacted]\nx = { auth_key = [redacted]", )"
                 R"("/w/vdiskd.toml", "unknown escape sequence '[redacted]'", Some((2, 13))))"},
        FormCase{ParseError{"oauth_key = 'x'\nauth_keys = 'y'\nsecret_key.x = 1", "p", "d 'q'", std::nullopt},
                 R"(ParseError("oauth_key = 'x'\nauth_keys = 'y'\nsecret_key.x = 1", "p", "d 'q'", None))"},
        FormCase{UnknownKey{"production.tls.ca"}, R"(UnknownKey("production.tls.ca"))"},
        FormCase{Missing{"auth_key"}, R"(Missing("auth_key"))"}));

using vdiskd::testing::StdoutCapture;

struct LinesCase {
  std::string name;
  ConfigError error;
  std::string lines;
};

class PrintConfigError : public ::testing::TestWithParam<LinesCase> {};

TEST_P(PrintConfigError, PrintsTheErrorAndDetailLines) {
  ::setenv("VDISKD_CLI_COLORS", "off", 1);
  StdoutCapture capture;
  ASSERT_TRUE(log::init_logger(log::LogLevel::debug));
  print_config_error(GetParam().error);
  EXPECT_EQ(capture.finish(), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PrintConfigError,
    ::testing::Values(
        LinesCase{"Io", Io{"No such file or directory", "tls.key"},
                  "Error: I/O error while setting tls.key:\n    => No such file or directory\n"},
        LinesCase{"BadEnv", BadEnv{"Development"},
                  "Error: Development is not a valid VDISKD_ENV value\n"
                  "    => valid environments are: development, staging, production\n"},
        LinesCase{"BadEntry", BadEntry{"test", "/w/vdiskd.toml"},
                  "Error: [test] is not a known configuration environment\n"
                  "    => in /w/vdiskd.toml\n"
                  "    => valid environments are: development, staging, production, global\n"},
        LinesCase{"BadTypeWithFile",
                  BadType{"production.port", "a 16-bit unsigned integer", "integer", "/w/vdiskd.toml"},
                  "Error: production.port key could not be parsed\n"
                  "    => in /w/vdiskd.toml\n"
                  "    => expected value to be a 16-bit unsigned integer, but found integer\n"},
        LinesCase{"BadTypeWithoutFile", BadType{"port", "a table", "integer", std::nullopt},
                  "Error: port key could not be parsed\n"
                  "    => expected value to be a table, but found integer\n"},
        LinesCase{"ParseError",
                  ParseError{"x", "/w/vdiskd.toml", "expected '='",
                             std::pair<std::size_t, std::size_t>{1, 6}},
                  "Error: config file failed to parse due to invalid TOML\n"
                  "    => expected '='\n"
                  "    => in /w/vdiskd.toml\n"
                  "    => at line 2, column 7\n"},
        LinesCase{"ParseErrorWithoutPosition", ParseError{"x", "/w/v.toml", "bad", std::nullopt},
                  "Error: config file failed to parse due to invalid TOML\n"
                  "    => bad\n"
                  "    => in /w/v.toml\n"},
        LinesCase{"BadEnvVal", BadEnvVal{"extra", "a,b", "unexpected ','"},
                  "Error: environment variable VDISKD_EXTRA=a,b could not be parsed\n"
                  "    => unexpected ','\n"},
        LinesCase{"BadEnvValOfASecret", BadEnvVal{"auth_key", "a,b", "unexpected ','"},
                  "Error: environment variable VDISKD_AUTH_KEY=[redacted] could not be parsed\n"
                  "    => unexpected ','\n"},
        LinesCase{"ParseErrorOnASecretsLine",
                  ParseError{"[global]\nsecret_key = \"k\\q\"\n", "/w/vdiskd.toml", "unknown escape sequence '\\q'",
                             std::pair<std::size_t, std::size_t>{1, 16}},
                  "Error: config file failed to parse due to invalid TOML\n"
                  "    => unknown escape sequence '[redacted]'\n"
                  "    => in /w/vdiskd.toml\n"
                  "    => at line 2, column 17\n"},
        LinesCase{"UnknownKey", UnknownKey{"production.tls.ca"},
                  "Error: the configuration key production.tls.ca is unknown and disallowed in "
                  "this position\n"},
        LinesCase{"Missing", Missing{"auth_key"}, "Error: missing configuration key: auth_key\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vdiskd::config
