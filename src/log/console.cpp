#include "log/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

}  // namespace vdiskd::log
