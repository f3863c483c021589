#include "log/launch_block.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "log/logger.h"
#include "log/sink.h"

namespace vdiskd::log {

namespace {

std::atomic<void (*)(int)> before_fatal_exit{nullptr};

void launch_info(std::string_view text) {
  VDISKD_LOG(Severity::info, Kind::launch, Origin::service, text);
}

}  // namespace

void print_mounting(std::string_view base) {
  VDISKD_LOG(Severity::info, Kind::plain, Origin::service,
             emoji("🛰  ") + paint("Mounting", Style::magenta) + " " + paint(base, Style::blue) +
                 paint(":", Style::magenta));
}

void print_launch_line(bool tls, std::string_view address, std::uint16_t port) {
  const std::string url =
      std::string(tls ? "https://" : "http://") + std::string(address) + ":" + std::to_string(port);
  launch_info(emoji("🚀 ") + paint(std::string(product_word) + " has launched from " + url,
                                   Style::bold | Style::white));
}

void print_launch_failure(LaunchFailure failure) {
  struct Row {
    LaunchFailure failure;
    std::string_view text;
  };
  static constexpr Row rows[] = {
      {LaunchFailure::bind, " failed to bind network socket to given address/port."},
      {LaunchFailure::io, " failed to launch due to an I/O error."},
      {LaunchFailure::unknown, " failed to launch due to an unknown error."},
  };
  for (const auto& row : rows)
    if (row.failure == failure)
      VDISKD_LOG(Severity::error, Kind::plain, Origin::service,
                 std::string(product_word) + std::string(row.text));
}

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
  write_to_sinks(Severity::error, report);
  if (auto hook = before_fatal_exit.load()) hook(fatal_exit_status);
  // No destructors: other threads (the worker pool) may still be running.
  std::_Exit(fatal_exit_status);
}

void on_fatal_stop(void (*hook)(int exit_status)) { before_fatal_exit.store(hook); }

void launch_failed(LaunchFailure failure, std::string_view text) {
  print_launch_failure(failure);
  fatal_stop(text);
}

}  // namespace vdiskd::log
