#include "log/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace vdiskd::log {

#ifdef _WIN32
namespace {
// The C runtime's text mode would turn every line feed of the log (and of a fatal message) into
// CR LF: lines end in a line feed on every host. Set before main, so also before a fatal stop
// that comes ahead of the logger.
const bool binary_streams = [] {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  return true;
}();
}  // namespace
#endif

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
