// The log's colour switch, read with the configuration and handed to the logger as start-up does.

#include <gtest/gtest.h>

#include "config/loader.h"
#include "log/logger.h"
#include "support/stdout_capture.h"

namespace vdiskd::config {
namespace {

using testing::ScopedEnv;
using testing::StdoutTerminal;

struct ColorCase {
  const char* variable;  // nullptr: unset
  bool colors;
};

class ColorSwitch : public ::testing::TestWithParam<ColorCase> {};

TEST_P(ColorSwitch, OnATerminalOnlyExactWordsTurnColoursOff) {
  const ColorCase& c = GetParam();
  ScopedEnv colors("VDISKD_CLI_COLORS", c.variable);
  {
    StdoutTerminal terminal;
    if (!terminal.ok()) GTEST_SKIP() << "no pseudo-terminal on this host";
    log::init_logger(LogLevel::normal, color_switch());
  }
  EXPECT_EQ(log::colors_on(), c.colors);
  EXPECT_EQ(log::emoji("🚀 ").empty(), !c.colors);
}

INSTANTIATE_TEST_SUITE_P(Table, ColorSwitch,
                         ::testing::Values(ColorCase{nullptr, true}, ColorCase{"off", false},
                                           ColorCase{"0", false}, ColorCase{"OFF", true},
                                           ColorCase{"false", true}, ColorCase{"1", true},
                                           ColorCase{"", true}));

}  // namespace
}  // namespace vdiskd::config
