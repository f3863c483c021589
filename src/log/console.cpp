#include "log/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace vdiskd::log {

void make_stdout_line_buffered() {
  // Once, and so before anything is printed: the logger may be set up again (tests).
  static const bool done = std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ) == 0;
  (void)done;
}

void write_stdout(std::string_view text) {
  // Whatever stdio still holds belongs before this line.
  std::fflush(stdout);
  while (!text.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a log line that cannot be written is dropped; the service goes on
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool console_facts_say_terminal(const ConsoleFacts& facts) {
  if (facts.stdout_console) return true;
  if (facts.stdin_console || facts.stderr_console) return false;
  const std::string_view name = facts.stdout_pipe_name;
  const bool terminal_emulator = name.find("msys-") != std::string_view::npos ||
                                 name.find("cygwin-") != std::string_view::npos;
  return terminal_emulator && name.find("-pty") != std::string_view::npos;
}

}  // namespace vdiskd::log
