#include "config/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "log/logger.h"
#include "support/stdout_capture.h"

namespace vdiskd::config {
namespace {

using testing::ScopedEnv;
using testing::StdoutCapture;

struct SizeCase {
  std::uint64_t bytes;
  std::string text;
};

class SizeText : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeText, LargestWholeUnit) { EXPECT_EQ(size_text(GetParam().bytes), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Table, SizeText,
                         ::testing::Values(SizeCase{32768, "32KiB"}, SizeCase{1048576, "1MiB"},
                                           SizeCase{1048576 + 1024, "1025KiB"},
                                           SizeCase{1536, "1536B"}, SizeCase{1, "1B"},
                                           SizeCase{0, "0MiB"},
                                           SizeCase{5ull << 30, "5120MiB"},
                                           SizeCase{~0ull, "18446744073709551615B"}));

ExtraValue extra(std::string type, std::string toml, std::optional<std::string> text = {}) {
  return ExtraValue{std::move(type), std::move(toml), std::move(text), std::nullopt};
}

// Prints what start-up prints before mounting, for the settings' own level.
std::string launch_block_of(const Settings& settings) {
  ScopedEnv colors("VDISKD_CLI_COLORS", nullptr);
  StdoutCapture capture;
  if (log::init_logger(settings.log)) log::raise_for_launch();
  print_launch_block(settings);
  log::restore_after_launch();
  return capture.finish();
}

TEST(LaunchBlock, ProductionDefaultsWarnAboutSecretKeyAndMaskTheAuthKey) {
  Settings settings;  // production defaults
  settings.workers = 4;
  settings.limits.named.push_back({"json", 1048576});
  settings.limits.named.push_back({"odd", 1000});
  settings.extras.push_back({"auth_key", extra("string", "\"hunter2\"", "hunter2")});
  settings.extras.push_back({"answer", extra("integer", "42")});
  settings.extras.push_back({"peer", extra("table", "{ host = \"a\", port = 1 }")});
  const std::string out = launch_block_of(settings);
  EXPECT_EQ(out,
            "Configured for production.\n"
            "    => address: 0.0.0.0\n"
            "    => port: 8000\n"
            "    => log: critical\n"
            "    => workers: 4\n"
            "    => secret key: generated\n"
            "    => limits: forms = 32KiB, json* = 1MiB, odd* = 1000B\n"
            "    => keep-alive: 5s\n"
            "    => tls: disabled\n"
            "Warning: environment is 'production', but no `secret_key` is configured\n"
            "    => [extra] auth_key: [redacted]\n"
            "    => [extra] answer: 42\n"
            "    => [extra] peer: { host = \"a\", port = 1 }\n");
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
}

TEST(LaunchBlock, DevelopmentWithSecretKeyTlsAndNoKeepAlive) {
  Settings settings;
  settings.environment = Environment::development;
  settings.address = "localhost";
  settings.port = 0;
  settings.workers = 2;
  settings.log = LogLevel::normal;
  settings.keep_alive.reset();
  settings.secret_key_provided = true;
  settings.tls = TlsConfig{"cert", "key"};
  settings.limits.forms = 65536;
  EXPECT_EQ(launch_block_of(settings),
            "Configured for development.\n"
            "    => address: localhost\n"
            "    => port: 0\n"
            "    => log: normal\n"
            "    => workers: 2\n"
            "    => secret key: provided\n"
            "    => limits: forms = 64KiB\n"
            "    => keep-alive: disabled\n"
            "    => tls: enabled\n");
}

TEST(LaunchBlock, ProductionWithSecretKeyDoesNotWarn) {
  Settings settings;
  settings.secret_key_provided = true;
  EXPECT_EQ(launch_block_of(settings).find("Warning:"), std::string::npos);
}

}  // namespace
}  // namespace vdiskd::config
