// The Windows terminal decision from what the console functions report of the three streams.

#include <gtest/gtest.h>

#include <string>

#include "log/console.h"

namespace vdiskd::log {
namespace {

struct TerminalCase {
  std::string name;
  ConsoleFacts facts;
  bool terminal;
};

class ConsoleFactsTerminal : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(ConsoleFactsTerminal, Decides) { EXPECT_EQ(console_facts_say_terminal(GetParam().facts), GetParam().terminal); }

INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleFactsTerminal,
    ::testing::Values(
        TerminalCase{"Console", {true, true, true, ""}, true},
        TerminalCase{"ConsoleWithRedirectedInput", {true, false, false, ""}, true},
        TerminalCase{"FileWhileStderrIsConsole", {false, false, true, ""}, false},
        TerminalCase{"FileWhileStdinIsConsole", {false, true, false, ""}, false},
        // A pty name does not win over a console that another stream still has.
        TerminalCase{"PtyPipeWhileStdinIsConsole", {false, true, false, "\\msys-1888ae32e00d56aa-pty0-to-master"}, false},
        TerminalCase{"MsysPty", {false, false, false, "\\msys-1888ae32e00d56aa-pty0-to-master"}, true},
        TerminalCase{"CygwinPty", {false, false, false, "\\cygwin-e022582115c10879-pty1-from-master"}, true},
        TerminalCase{"MsysPipeThatIsNoPty", {false, false, false, "\\msys-1888ae32e00d56aa-pipe-0x5"}, false},
        TerminalCase{"PtyWithoutMsysOrCygwin", {false, false, false, "\\some-pty0-to-master"}, false},
        TerminalCase{"OtherPipe", {false, false, false, "\\Winsock2\\CatalogChangeListener"}, false},
        TerminalCase{"NothingKnown", {false, false, false, ""}, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vdiskd::log
