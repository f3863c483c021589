#include "log/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/stdout_capture.h"

namespace vdiskd::log {
namespace {

using testing::ScopedEnv;
using testing::StdoutCapture;
using testing::StdoutTerminal;

// The logger as start-up leaves it: installed, raised for the launch period, then (unless the
// case wants the launch period) restored to the configured level.
void start_logger(LogLevel level, bool launch_period) {
  if (init_logger(level)) raise_for_launch();
  if (!launch_period) restore_after_launch();
}

struct FilterCase {
  LogLevel level;
  bool launch_period;
  Severity severity;
  Kind kind;
  Origin origin;
  bool printed;
};

class LoggerFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LoggerFilter, PrintsOnlyWhatTheLevelLetsThrough) {
  const FilterCase& c = GetParam();
  ScopedEnv colors("VDISKD_CLI_COLORS", nullptr);
  StdoutCapture capture;
  start_logger(c.level, c.launch_period);
  VDISKD_LOG(c.severity, c.kind, c.origin, "message");
  const std::string out = capture.finish();
  EXPECT_EQ(out.find("message") != std::string::npos, c.printed) << out;
}

constexpr Origin service = Origin::service;
constexpr Origin connection = Origin::connection;
constexpr Origin tls = Origin::tls;
using S = Severity;
using K = Kind;

INSTANTIATE_TEST_SUITE_P(
    Table, LoggerFilter,
    ::testing::Values(
        FilterCase{LogLevel::normal, false, S::info, K::plain, service, true},
        FilterCase{LogLevel::normal, false, S::warning, K::indented, service, true},
        FilterCase{LogLevel::normal, false, S::debug, K::plain, service, false},
        FilterCase{LogLevel::normal, false, S::trace, K::indented, service, false},
        FilterCase{LogLevel::normal, false, S::error, K::plain, connection, false},
        FilterCase{LogLevel::normal, false, S::error, K::plain, tls, false},
        FilterCase{LogLevel::debug, false, S::trace, K::indented, service, true},
        FilterCase{LogLevel::debug, false, S::debug, K::plain, connection, true},
        FilterCase{LogLevel::debug, false, S::trace, K::plain, tls, true},
        FilterCase{LogLevel::critical, false, S::warning, K::plain, service, true},
        FilterCase{LogLevel::critical, false, S::error, K::indented, service, true},
        FilterCase{LogLevel::critical, false, S::info, K::plain, service, false},
        // Launch lines pass the level only while the maximum is raised for the launch period.
        FilterCase{LogLevel::critical, true, S::info, K::launch, service, true},
        FilterCase{LogLevel::critical, true, S::info, K::launch_indented, service, true},
        FilterCase{LogLevel::critical, true, S::info, K::plain, service, false},
        FilterCase{LogLevel::critical, false, S::info, K::launch, service, false},
        FilterCase{LogLevel::debug, true, S::debug, K::launch, service, false},
        FilterCase{LogLevel::debug, true, S::info, K::launch, connection, true},
        FilterCase{LogLevel::off, true, S::info, K::launch, service, false},
        FilterCase{LogLevel::off, false, S::error, K::plain, service, false}));

TEST(LoggerCost, SuppressedMessageIsNotFormatted) {
  StdoutCapture capture;
  start_logger(LogLevel::normal, false);
  int formatted = 0;
  auto text = [&] {
    ++formatted;
    return std::string("costly");
  };
  VDISKD_LOG(Severity::debug, Kind::plain, Origin::service, text());
  VDISKD_LOG(Severity::info, Kind::plain, Origin::service, text());
  capture.finish();
  EXPECT_EQ(formatted, 1);
}

struct FormatCase {
  Severity severity;
  Kind kind;
  LogLevel level;
  std::string expected;
};

class LoggerFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LoggerFormat, PlainLinesWithColoursOff) {
  const FormatCase& c = GetParam();
  StdoutCapture capture;
  start_logger(c.level, c.kind == Kind::launch || c.kind == Kind::launch_indented);
  write(c.severity, c.kind, Origin::service, "text");
  const std::string out = capture.finish();
  EXPECT_EQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoggerFormat,
    ::testing::Values(
        FormatCase{S::error, K::plain, LogLevel::normal, "Error: text\n"},
        FormatCase{S::warning, K::plain, LogLevel::normal, "Warning: text\n"},
        FormatCase{S::info, K::plain, LogLevel::normal, "text\n"},
        FormatCase{S::trace, K::plain, LogLevel::debug, "text\n"},
        FormatCase{S::error, K::indented, LogLevel::normal, "    => Error: text\n"},
        FormatCase{S::info, K::launch_indented, LogLevel::normal, "    => text\n"},
        // At "critical" a detail line stands alone, but the launch block keeps its shape.
        FormatCase{S::warning, K::indented, LogLevel::critical, "Warning: text\n"},
        FormatCase{S::error, K::indented, LogLevel::critical, "Error: text\n"},
        FormatCase{S::info, K::launch_indented, LogLevel::critical, "    => text\n"},
        FormatCase{S::info, K::launch, LogLevel::critical, "text\n"}));

TEST(LoggerDebugFormat, DebugLineNamesItsSourceLocation) {
  StdoutCapture capture;
  start_logger(LogLevel::debug, false);
  const auto where = std::source_location::current();
  write(Severity::debug, Kind::plain, Origin::service, "text", where);
  const std::string out = capture.finish();
  EXPECT_EQ(out, "\n--> " + std::string(source_file_name(where.file_name())) + ":" +
                     std::to_string(where.line()) + "\ntext\n");
  EXPECT_EQ(source_file_name("/home/dev/vdiskd/src/web/pipeline.cpp"), "src/web/pipeline.cpp");
}

TEST(LoggerConcurrency, LinesOfConcurrentThreadsNeverTear) {
  StdoutCapture capture;
  start_logger(LogLevel::normal, false);
  constexpr int threads = 8;
  constexpr int lines = 300;
  const std::string filler(200, 'x');
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < lines; ++i)
        VDISKD_LOG(Severity::warning, Kind::indented, Origin::service,
                   "thread " + std::to_string(t) + " " + filler);
    });
  for (auto& thread : pool) thread.join();
  const std::string out = capture.finish();
  std::size_t count = 0;
  for (std::size_t at = 0; at < out.size(); ++count) {
    std::size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(at, end - at);
    ASSERT_TRUE(line.starts_with("    => Warning: thread ") && line.ends_with(" " + filler)) << line;
    at = end + 1;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(threads * lines));
}

// The switch as the configuration hands it over: off keeps a terminal's lines plain.
TEST(ColorSwitchTerminal, SwitchedOffATerminalGetsNoColours) {
  {
    StdoutTerminal terminal;
    if (!terminal.ok()) GTEST_SKIP() << "no pseudo-terminal on this host";
    init_logger(LogLevel::normal, ColorSwitch::off);
  }
  EXPECT_FALSE(colors_on());
  EXPECT_EQ(emoji("🚀 "), "");
}

TEST(ColorSwitchFile, NoColoursWhenStdoutIsNotATerminal) {
  ScopedEnv colors("VDISKD_CLI_COLORS", nullptr);
  StdoutCapture capture;
  start_logger(LogLevel::normal, false);
  write(Severity::error, Kind::indented, Origin::service, "text " + paint("bold", Style::bold));
  const std::string out = capture.finish();
  EXPECT_EQ(out, "    => Error: text bold\n");
  EXPECT_FALSE(colors_on());
}

TEST(ColorSwitchTerminal, StyledLinesOnATerminal) {
  ScopedEnv colors("VDISKD_CLI_COLORS", nullptr);
  {
    StdoutTerminal terminal;
    if (!terminal.ok()) GTEST_SKIP() << "no pseudo-terminal on this host";
    init_logger(LogLevel::debug);
  }
  ASSERT_TRUE(colors_on());
  const auto here = std::source_location::current();
  EXPECT_EQ(format_line(Severity::error, Kind::plain, LogLevel::normal, "failed", here),
            "\x1b[1;31mError:\x1b[0m \x1b[31mfailed\x1b[0m\n");
  EXPECT_EQ(format_line(Severity::warning, Kind::indented, LogLevel::normal, "careful", here),
            "    \x1b[1m=>\x1b[0m \x1b[1;33mWarning:\x1b[0m \x1b[33mcareful\x1b[0m\n");
  // A styled part inside an info text returns to blue after its reset.
  EXPECT_EQ(format_line(Severity::info, Kind::plain, LogLevel::normal,
                        "a " + paint("b", Style::bold) + " c", here),
            "\x1b[34ma \x1b[1mb\x1b[0m\x1b[34m c\x1b[0m\n");
  // So does a bold key inside an error line: the rest of the line stays red.
  EXPECT_EQ(format_line(Severity::error, Kind::plain, LogLevel::normal,
                        paint("k", Style::bold) + " key could not be parsed", here),
            "\x1b[1;31mError:\x1b[0m \x1b[31m\x1b[1mk\x1b[0m\x1b[31m key could not be parsed\x1b[0m\n");
  EXPECT_EQ(format_line(Severity::trace, Kind::plain, LogLevel::debug, "t", here),
            "\x1b[35mt\x1b[0m\n");
  EXPECT_TRUE(format_line(Severity::debug, Kind::plain, LogLevel::debug, "d", here)
                  .starts_with("\n\x1b[1;34m-->\x1b[0m \x1b[34m"));
}

}  // namespace
}  // namespace vdiskd::log
