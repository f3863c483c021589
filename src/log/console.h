#pragma once
// The console as the logger uses it: standard output written in whole lines, each with one
// write, and whether it is a terminal that takes ANSI colour sequences.

#include <string_view>

namespace vdiskd::log {

// Line-buffers the stdio stream too, so anything else printed through stdio reaches a pipe
// as soon as its line is complete (whoever waits for the launch line reads it at once).
void make_stdout_line_buffered();

// A Windows console shows the log's UTF-8 as UTF-8, not in the console's legacy code page
// (paths and names with non-ASCII letters); nothing elsewhere.
void use_utf8_console();

// Writes the text with one write(2) so that lines of concurrent threads never tear; only a
// short write (a full pipe) or a signal makes it go on with the rest.
void write_stdout(std::string_view text);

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
