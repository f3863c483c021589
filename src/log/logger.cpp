#include "log/logger.h"

#include "log/color_switch.h"
#include "log/console.h"
#include "log/filter.h"
#include "log/line_format.h"

namespace vdiskd::log {

namespace detail {
std::atomic<int> current_max{0};
}  // namespace detail

namespace {

// Set once at start-up; atomics so that a logger set up again (tests) races with nothing.
std::atomic<bool> installed{false};
std::atomic<config::LogLevel> configured{config::LogLevel::off};
std::atomic<int> saved_max{0};
std::atomic<bool> raised{false};

}  // namespace

bool init_logger(config::LogLevel level) {
  make_stdout_line_buffered();
  if (level == config::LogLevel::off) {
    installed.store(false, std::memory_order_relaxed);
    detail::current_max.store(0, std::memory_order_relaxed);
    return false;
  }
  set_colors(decide_colors());
  configured.store(level, std::memory_order_relaxed);
  saved_max.store(detail::current_max.exchange(max_severity(level), std::memory_order_relaxed),
                  std::memory_order_relaxed);
  raised.store(true, std::memory_order_relaxed);
  installed.store(true, std::memory_order_release);
  return true;
}

void raise_for_launch() {
  saved_max.store(detail::current_max.load(std::memory_order_relaxed), std::memory_order_relaxed);
  raised.store(true, std::memory_order_relaxed);
  detail::current_max.store(static_cast<int>(Severity::info), std::memory_order_relaxed);
}

void restore_after_launch() {
  if (raised.exchange(false, std::memory_order_relaxed))
    detail::current_max.store(saved_max.load(std::memory_order_relaxed),
                              std::memory_order_relaxed);
}

void write(Severity severity, Kind kind, Origin origin, std::string_view text,
           std::source_location where) {
  if (!installed.load(std::memory_order_acquire) || !enabled(severity)) return;
  const config::LogLevel level = configured.load(std::memory_order_relaxed);
  if (!passes_filter(severity, kind, origin, level)) return;
  write_stdout(format_line(severity, kind, level, text, where));
}

}  // namespace vdiskd::log
