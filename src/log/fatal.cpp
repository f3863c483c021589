#include "log/fatal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vdiskd::log {

void fatal_stop(std::string_view message) {
  const std::string report = std::string(product_word) + ": fatal: " + std::string(message) + "\n";
  std::fflush(stdout);
  std::string_view rest = report;
  while (!rest.empty()) {
    ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // No destructors: other threads (the worker pool) may still be running.
  std::_Exit(fatal_exit_status);
}

void launch_failed(LaunchFailure failure, std::string_view text) {
  print_launch_failure(failure);
  fatal_stop(text);
}

}  // namespace vdiskd::log
