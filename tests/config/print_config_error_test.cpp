#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "config/config_error.h"
#include "log/logger.h"
#include "support/stdout_capture.h"

namespace vdiskd::config {
namespace {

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
  ASSERT_TRUE(log::init_logger(LogLevel::debug));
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
        LinesCase{"BadEnvVal", BadEnvVal{"auth_key", "a,b", "unexpected ','"},
                  "Error: environment variable VDISKD_AUTH_KEY=a,b could not be parsed\n"
                  "    => unexpected ','\n"},
        LinesCase{"UnknownKey", UnknownKey{"production.tls.ca"},
                  "Error: the configuration key production.tls.ca is unknown and disallowed in "
                  "this position\n"},
        LinesCase{"Missing", Missing{"auth_key"}, "Error: missing configuration key: auth_key\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vdiskd::config
