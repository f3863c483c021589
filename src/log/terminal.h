#pragma once
// Whether standard output is a terminal that takes ANSI colour sequences.

#include <string_view>

namespace vdiskd::log {

// What Windows tells of the standard streams.
struct ConsoleFacts {
  bool stdout_console = false;
  bool stdin_console = false;
  bool stderr_console = false;
  std::string_view stdout_pipe_name;  // empty unless standard output is a named pipe
};

// A console is a terminal. Otherwise, with another standard stream on a console, standard output
// was redirected away from it; failing that, the pipes through which the msys and cygwin
// terminals run their programs count as terminals.
bool console_facts_say_terminal(const ConsoleFacts& facts);

// This process's standard output; on a Windows console this also switches on the interpretation
// of ANSI sequences, and a console that refuses it is no terminal for colours.
bool stdout_takes_colors();

}  // namespace vdiskd::log
