// The log sinks: every printed line reaches them without colour and with its severity, a service
// prints nothing on standard output, the fatal report reaches them too, a start notice is written
// once, and the log file gets the same lines as the console.

#include "log/sink.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "log/launch_block.h"
#include "log/logger.h"
#include "support/recording_sink.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace vdiskd::log {
namespace {

using testing::ScopedEnv;
using testing::StdoutCapture;
using testing::StdoutTerminal;

using Recorded = testing::RecordedLine;

class LogSinks : public ::testing::Test {
 protected:
  void TearDown() override { set_console(true); }
  testing::SinkRecording recording_;
  std::vector<Recorded>& lines_ = recording_.lines();
};

TEST_F(LogSinks, GetEveryPrintedLineWithoutColourAndWithItsSeverity) {
  ScopedEnv colors("VDISKD_CLI_COLORS", nullptr);
  struct Case {
    Severity severity;
    Kind kind;
    std::string text;
    std::string line;
  };
  const std::vector<Case> cases = {
      {Severity::error, Kind::plain, "it " + paint("failed", Style::bold), "Error: it failed\n"},
      {Severity::warning, Kind::indented, "careful", "    => Warning: careful\n"},
      {Severity::info, Kind::plain, "GET " + paint("/x", Style::blue) + ":", "GET /x:\n"},
  };
  bool colours = false;
  {
    StdoutTerminal terminal;  // colours on: the console gets them, the sinks do not
    if (terminal.ok() && init_logger(LogLevel::normal)) {
      raise_for_launch();  // as start-up does, and then back to the level
      restore_after_launch();
      colours = colors_on();
      for (const auto& c : cases) VDISKD_LOG(c.severity, c.kind, Origin::service, c.text);
      VDISKD_LOG(Severity::debug, Kind::plain, Origin::service, "not at normal");
    }
  }
  ASSERT_TRUE(colours);
  ASSERT_EQ(lines_.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines_[i].severity, cases[i].severity) << i;
    EXPECT_EQ(lines_[i].line, cases[i].line) << i;
  }
}

TEST_F(LogSinks, AServiceWritesNothingToStandardOutput) {
  StdoutCapture capture;
  set_console(false);
  ASSERT_TRUE(init_logger(LogLevel::normal));
  VDISKD_LOG(Severity::warning, Kind::plain, Origin::service, "to the sinks alone");
  EXPECT_EQ(capture.finish(), "");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].line, "Warning: to the sinks alone\n");
}

TEST_F(LogSinks, AStartNoticeIsWrittenOnceWhenTheLoggerIsSetUp) {
  StdoutCapture capture;
  add_start_notice("started oddly");
  ASSERT_TRUE(init_logger(LogLevel::critical));
  ASSERT_TRUE(init_logger(LogLevel::critical));
  EXPECT_EQ(capture.finish(), "Warning: started oddly\n");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].severity, Severity::warning);
  // At "off" nothing is printed, but the sinks still hear of it.
  lines_.clear();
  add_start_notice("started oddly again");
  StdoutCapture quiet;
  EXPECT_FALSE(init_logger(LogLevel::off));
  EXPECT_EQ(quiet.finish(), "");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].line, "Warning: started oddly again\n");
}

void record_exit_status(int status) { std::fprintf(stderr, "hook saw %d\n", status); }

TEST(LogSinksFatal, TheFatalReportReachesTheSinksAndTheHookBeforeTheEnd) {
  testing::TempDir dir;
  const auto path = dir / "fatal.log";
  EXPECT_EXIT(
      {
        auto sink = file_sink(path);
        if (!sink) std::_Exit(3);
        add_sink(std::move(*sink));
        on_fatal_stop(record_exit_status);
        fatal_stop("the end");
      },
      ::testing::ExitedWithCode(fatal_exit_status), "vdiskd: fatal: the end\nhook saw 101\n");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "vdiskd: fatal: the end\n");
}

TEST(LogFile, AppendsAndNamesWhatItCannotOpen) {
  testing::TempDir dir;
  const auto path = dir / "vdiskd.log";
  {
    std::ofstream earlier(path);
    earlier << "earlier\n";
  }
  auto sink = file_sink(path);
  ASSERT_TRUE(sink) << sink.error();
  (*sink)->write(Severity::info, "later\n");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "earlier\nlater\n");

  auto missing = file_sink(dir / "no-such-folder" / "vdiskd.log");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("no-such-folder"), std::string::npos) << missing.error();
}

TEST(WithoutColour, TakesOutSgrSequencesOnly) {
  EXPECT_EQ(without_colour("\x1b[1m\x1b[31mError:\x1b[0m a [b] \x1b"), "Error: a [b] \x1b");
}

}  // namespace
}  // namespace vdiskd::log
