// vdiskd's command line, run as an administrator runs it: --help and --version answer and exit,
// anything else is refused with one line, a pointer to --help and status 2, and none of these starts the service,
// though the folder holds a configuration that would listen.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vdiskd::testing {
namespace {

using namespace std::chrono_literals;

bool windows_binary() { return std::getenv("TEST_VDISKD_EMULATOR") != nullptr; }

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome run_vdiskd(const TempDir& dir, const std::vector<std::string>& args) {
  dir.write("vdiskd.toml", "[production]\naddress = \"127.0.0.1\"\nport = 0\nauth_key = \"k\"\n");
  auto command = vdiskd_command();
  command.insert(command.end(), args.begin(), args.end());
  // A UTF-8 locale, so that Wine reads the arguments it is given as UTF-8.
  std::vector<std::string> environment{"VDISKD_CLI_COLORS=off", "LANG=C.UTF-8"};
  if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
  ChildProcess vdiskd(command, dir.path(), environment);
  Outcome run;
  // A start would not end by itself: no status here is the service listening.
  run.status = vdiskd.wait_exit(15s).value_or(-1);
  run.out = vdiskd.stdout_text();
  run.err = vdiskd.stderr_text();
  return run;
}

// Console text of the Windows build ends its lines as the C runtime writes them.
std::string without_carriage_returns(std::string text) {
  std::erase(text, '\r');
  return text;
}

TEST(CommandLine, HelpTellsWhereTheServiceLooksAndExits0) {
  TempDir dir;
  const Outcome run = run_vdiskd(dir, {"--help"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string out = without_carriage_returns(run.out);
  EXPECT_TRUE(out.starts_with("Usage: vdiskd [OPTION]\n")) << out;
  for (const char* part : {"vdiskd.toml", "VDISKD_ENV", "VDISKD_<KEY>", "VDISKD_CLI_COLORS", "\n  --check-disk PATH ",
                           "\n  --fingerprint ", "\n  --make-certificate DIR\n ", "\n  --help ", "\n  --version ",
                           "Exit status:"})
    EXPECT_NE(out.find(part), std::string::npos) << part << " is not in\n" << out;
  EXPECT_EQ(out.find("--service") != std::string::npos, windows_binary()) << out;
  EXPECT_EQ(out.find("Configured for"), std::string::npos);
}

TEST(CommandLine, VersionIsTheProjectsAndExits0) {
  TempDir dir;
  const Outcome run = run_vdiskd(dir, {"--version"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(without_carriage_returns(run.out), "vdiskd " VDISKD_VERSION "\n");
  EXPECT_EQ(run.err, "");
}

TEST(CommandLine, AnyOtherArgumentIsRefusedWith2BeforeAnythingStarts) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"--bogus"}, "vdiskd: unknown argument \"--bogus\""},
      {{""}, "vdiskd: unknown argument \"\""},
      {{"-h"}, "vdiskd: unknown argument \"-h\""},
      {{"--version=1"}, "vdiskd: unknown argument \"--version=1\""},
      {{"serve"}, "vdiskd: unknown argument \"serve\""},
      {{"--help", "--version"}, "vdiskd: unexpected argument \"--version\""},
      {{"--check-disk"}, "vdiskd: --check-disk needs a PATH"},
      {{"--check-disk", "a.vhdx", "b.vhdx"}, "vdiskd: unexpected argument \"b.vhdx\""},
      {{"--make-certificate"}, "vdiskd: --make-certificate needs a DIR"},
      {{"--fingerprint", "cert.pem"}, "vdiskd: unexpected argument \"cert.pem\""},
      // On Windows the arguments are read as UTF-16 and reach the service as UTF-8, not through
      // the ANSI code page, which has no Cyrillic.
      {{"--диск-ü"}, "vdiskd: unknown argument \"--диск-ü\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    TempDir dir;
    const Outcome run = run_vdiskd(dir, c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    const std::string err = without_carriage_returns(run.err);
    EXPECT_EQ(err, c.first_line + "\nTry 'vdiskd --help' for more information.\n");
  }
}

// --service belongs to the Windows build (its service's command line): elsewhere it is one more
// unknown argument.
TEST(CommandLine, ServiceIsAnArgumentOfTheWindowsBuildOnly) {
  TempDir dir;
  dir.write("vdiskd.toml", "[production]\naddress = \"127.0.0.1\"\nport = 0\nauth_key = \"k\"\n");
  auto command = vdiskd_command();
  command.push_back("--service");
  ChildProcess vdiskd(command, dir.path(), {"VDISKD_CLI_COLORS=off"});
  if (windows_binary()) {
    // From a console the service control manager has no service to give this process: what it
    // then does is the service manager's, but it is no usage error.
    if (!vdiskd.wait_for_line("has launched from", 60s)) {
      EXPECT_NE(vdiskd.wait_exit(15s), 2);
    }
    EXPECT_EQ(vdiskd.stderr_text().find("Usage:"), std::string::npos) << vdiskd.stderr_text();
  } else {
    EXPECT_EQ(vdiskd.wait_exit(15s), 2);
    EXPECT_EQ(vdiskd.stderr_text(), "vdiskd: unknown argument \"--service\"\nTry 'vdiskd --help' for more information.\n");
  }
}

// The disk check is an action of its own: its result is its status, never the usage's 2, and it
// does not start the service.
TEST(CommandLine, CheckDiskOfAMissingDiskFailsWithoutStarting) {
  TempDir dir;
  const Outcome run = run_vdiskd(dir, {"--check-disk", (dir / "none.vhdx").string()});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.status, 2);
  EXPECT_NE(run.status, -1) << "it did not end: " << run.out;
  EXPECT_EQ(run.err.find("Usage:"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("has launched"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace vdiskd::testing
