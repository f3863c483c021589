#pragma once
// The command line of vdiskd. Without arguments it starts the service, configured only by its
// file and environment; a few options ask for something else, each a row of one table, which
// also writes the --help text (and so the manual page made from it).

#include <string>
#include <vector>

namespace vdiskd {

struct CommandLine {
  enum class Action { start, help, version, check_disk, make_certificate, fingerprint, register_event_source, usage_error };
  Action action = Action::start;
  std::string disk;      // check_disk: the disk's path
  std::string folder;    // make_certificate: where the pair goes
  bool service = false;  // --service (Windows): the service control manager starts this process
  std::string error;     // usage_error: what is wrong, for the line above the usage
};

// `args` are the arguments after the program's name, as UTF-8.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The process's own command line: its arguments after the program's name, as UTF-8 (on Windows
// read as UTF-16 from the process's command line, not through the ANSI code page), parsed; an
// argument that is not valid text is a usage error.
CommandLine read_command_line(int argc, char** argv);

std::string usage_text();
std::string version_text();  // "vdiskd <version>\n"

// Carries out an action other than start: prints what it asks for and gives the exit status
// (0 for help and version, 2 for a usage error, the action's own status for the others). A usage
// error is one line and a pointer to --help, on standard error.
int run_command_line(const CommandLine& command);

}  // namespace vdiskd
