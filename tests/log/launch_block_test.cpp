#include "log/launch_block.h"

#include <gtest/gtest.h>

#include <string>

#include "log/logger.h"
#include "support/stdout_capture.h"

namespace vdiskd::log {
namespace {

using testing::StdoutCapture;

TEST(LaunchLines, MountLineFollowsTheLevelLaunchLineDoesNot) {
  for (LogLevel level : {LogLevel::normal, LogLevel::critical}) {
    StdoutCapture capture;
    if (init_logger(level)) raise_for_launch();
    print_mounting("/");
    print_launch_line(false, "127.0.0.1", 4242);
    print_launch_line(true, "example.org", 443);
    restore_after_launch();
    print_launch_line(false, "late", 1);  // after the launch period, a launch line obeys the level
    const std::string out = capture.finish();
    const std::string launched =
        "vdiskd has launched from http://127.0.0.1:4242\n"
        "vdiskd has launched from https://example.org:443\n";
    if (level == LogLevel::normal)
      EXPECT_EQ(out, "Mounting /:\n" + launched + "vdiskd has launched from http://late:1\n");
    else
      EXPECT_EQ(out, launched);
  }
}

TEST(LaunchLines, FailureLinesNameTheCause) {
  StdoutCapture capture;
  init_logger(LogLevel::critical);
  print_launch_failure(LaunchFailure::bind);
  print_launch_failure(LaunchFailure::io);
  print_launch_failure(LaunchFailure::unknown);
  EXPECT_EQ(capture.finish(),
            "Error: vdiskd failed to bind network socket to given address/port.\n"
            "Error: vdiskd failed to launch due to an I/O error.\n"
            "Error: vdiskd failed to launch due to an unknown error.\n");
}

}  // namespace
}  // namespace vdiskd::log
