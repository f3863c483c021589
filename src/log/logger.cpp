#include "log/logger.h"

#include <string>
#include <vector>


#include "log/colors.h"
#include "log/console.h"
#include "log/sink.h"

namespace vdiskd::log {

namespace {

// The numeric value of the least severe Severity a level shows; 0 for "off".
int max_severity(LogLevel level) {
  struct Row {
    LogLevel level;
    int max;
  };
  static constexpr Row rows[] = {
      {LogLevel::critical, static_cast<int>(Severity::warning)},
      {LogLevel::normal, static_cast<int>(Severity::info)},
      {LogLevel::debug, static_cast<int>(Severity::trace)},
      {LogLevel::off, 0},
  };
  for (const auto& row : rows)
    if (row.level == level) return row.max;
  return 0;
}

bool is_launch(Kind kind) { return kind == Kind::launch || kind == Kind::launch_indented; }

// Everything but the current maximum, which the call site has tested already: the configured
// level's own maximum (launch lines pass regardless) and the connection and TLS layers, which
// speak only at "debug".
bool passes_filter(Severity severity, Kind kind, Origin origin, LogLevel configured) {
  if (configured == LogLevel::off) return false;
  const bool within_level = static_cast<int>(severity) <= max_severity(configured);
  if (!within_level && !is_launch(kind)) return false;
  return origin == Origin::service || configured == LogLevel::debug;
}

bool is_detail(Kind kind) { return kind == Kind::indented || kind == Kind::launch_indented; }

std::string labelled(std::string_view label, Style label_style, std::string_view text,
                     Style text_style) {
  // Bold keys and values inside the text must not end the line's own colour.
  return paint(label, label_style) + " " + paint_wrapped(text, text_style);
}

std::string body(Severity severity, std::string_view text, const std::source_location& where) {
  switch (severity) {
    case Severity::error:
      return labelled("Error:", Style::bold | Style::red, text, Style::red);
    case Severity::warning:
      return labelled("Warning:", Style::bold | Style::yellow, text, Style::yellow);
    case Severity::info:
      return paint_wrapped(text, Style::blue);
    case Severity::trace:
      return paint_wrapped(text, Style::magenta);
    case Severity::debug: {
      // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on literal + temporary.
      std::string out(1, '\n');
      out += paint("-->", Style::bold | Style::blue);
      out += ' ';
      out += paint(source_file_name(where.file_name()), Style::blue);
      out += paint(":", Style::blue);
      out += paint(std::to_string(where.line()), Style::blue);
      out += '\n';
      out += text;
      return out;
    }
  }
  return std::string(text);
}

}  // namespace

std::string_view source_file_name(std::string_view full) {
  std::size_t at = full.rfind("/src/");
  return at == std::string_view::npos ? full : full.substr(at + 1);
}

std::string format_line(Severity severity, Kind kind, LogLevel configured,
                        std::string_view text, const std::source_location& where) {
  std::string line;
  // At "critical" only errors and warnings show, so a detail line has no line above it to
  // belong to; launch lines keep their shape.
  if (is_detail(kind) && (configured != LogLevel::critical || is_launch(kind)))
    line = "    " + paint("=>", Style::bold) + " ";
  line += body(severity, text, where);
  line += '\n';
  return line;
}

namespace detail {
std::atomic<int> current_max{0};
}  // namespace detail

namespace {

// Set once at start-up; atomics so that a logger set up again (tests) races with nothing.
std::atomic<bool> installed{false};
std::atomic<LogLevel> configured{LogLevel::off};
std::atomic<int> saved_max{0};
std::atomic<bool> raised{false};

std::vector<std::string>& start_notices() {
  static std::vector<std::string> notices;
  return notices;
}

void write_start_notices(bool logger_installed) {
  for (const auto& notice : start_notices()) {
    if (logger_installed)
      write(Severity::warning, Kind::plain, Origin::service, notice);
    else
      write_to_sinks(Severity::warning, "Warning: " + notice + "\n");
  }
  start_notices().clear();
}

}  // namespace

void add_start_notice(std::string text) { start_notices().push_back(std::move(text)); }

bool init_logger(LogLevel level, ColorSwitch color_switch) {
  make_stdout_line_buffered();
  use_utf8_console();
  if (level == LogLevel::off) {
    installed.store(false, std::memory_order_relaxed);
    detail::current_max.store(0, std::memory_order_relaxed);
    write_start_notices(false);
    return false;
  }
  set_colors(color_switch == ColorSwitch::on && stdout_takes_colors());
  configured.store(level, std::memory_order_relaxed);
  saved_max.store(detail::current_max.exchange(max_severity(level), std::memory_order_relaxed),
                  std::memory_order_relaxed);
  raised.store(true, std::memory_order_relaxed);
  installed.store(true, std::memory_order_release);
  write_start_notices(true);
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
  const LogLevel level = configured.load(std::memory_order_relaxed);
  if (!passes_filter(severity, kind, origin, level)) return;
  const std::string line = format_line(severity, kind, level, text, where);
  if (console_on()) write_stdout(line);
  write_to_sinks(severity, line);
}

}  // namespace vdiskd::log
