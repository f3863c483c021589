/*
 * Keeps a running byte count against a total and prints it as a redrawn bar or as occasional plain
 * lines. add moves the count, show decides whether to print and has line build the text, and
 * finish clears a drawn bar and reports the time elapsed. The counters have no lock, so calls on
 * one object must not overlap.
 */
#include "backup/progress.h"

#include <cmath>
#include <algorithm>
#include <cstdarg>

namespace vdiskd::backup {

namespace {

// A plain line this often when nobody watches a terminal.
constexpr auto line_interval = std::chrono::seconds(5);
constexpr int bar_width = 30;

// Output is cut at 127 characters, so only short pieces go through here; line appends what_
// outside it.
std::string printed(const char* format, ...) {
  char text[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

}  // namespace

std::string human_bytes(std::uint64_t bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 6) {
    value /= 1024;
    ++unit;
  }
  return printed("%.1f %s", value, units[unit]);
}

std::string clock_text(double seconds) {
  // Rounding comes before the split, so 59.6 seconds prints as 1:00 and not 0:60.
  auto s = static_cast<std::uint64_t>(std::llround(std::max(0.0, seconds)));
  const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  if (s >= 3600) return printed("%llu:%02llu:%02llu", u(s / 3600), u(s / 60 % 60), u(s % 60));
  return printed("%llu:%02llu", u(s / 60), u(s % 60));
}

Progress::Progress(std::FILE* out, bool terminal, std::string what, std::uint64_t total)
    : out_(out), terminal_(terminal), what_(std::move(what)), total_(total) {}

void Progress::add(std::int64_t bytes) {
  // done_ is unsigned, so taking off more than it holds would wrap; it stops at zero instead.
  if (bytes < 0 && static_cast<std::uint64_t>(-bytes) > done_) done_ = 0;
  else done_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(done_) + bytes);
}

std::string Progress::line(bool bar) const {
  const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
  // An average since construction, not the current speed.
  const double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
  const double fraction = total_ > 0 ? std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_)) : 1.0;
  // The min keeps the unsigned subtraction from wrapping once done_ passes total_.
  std::string eta = rate > 0 ? clock_text(static_cast<double>(total_ - std::min(done_, total_)) / rate) : "?";
  std::string text;
  if (bar) {
    // At half the total this is 15 of 30. The cap on fraction keeps the count of dots from going
    // negative.
    int filled = static_cast<int>(fraction * bar_width);
    text = what_ + " [" + std::string(filled, '#') + std::string(bar_width - filled, '.') + "] ";
  } else {
    text = what_ + ": ";
  }
  text += human_bytes(done_) + " of " + human_bytes(total_) +
          printed(" (%.0f%%), %s/s, ", fraction * 100, human_bytes(static_cast<std::uint64_t>(rate)).c_str());
  text += bar ? "ETA " + eta : eta + " left";
  return text;
}

void Progress::show() {
  const auto now = Clock::now();
  if (terminal_) {
    // \x1b[K clears what a longer earlier line left behind.
    std::fprintf(out_, "\r%s\x1b[K", line(true).c_str());
    std::fflush(out_);
    drawn_ = true;
  } else if (now - last_shown_ >= line_interval) {
    std::fprintf(out_, "%s\n", line(false).c_str());
    std::fflush(out_);
  } else {
    return;
  }
  // Skipped by the early return, so the interval runs from the last line written, or from
  // construction for the first.
  last_shown_ = now;
}

double Progress::finish() {
  if (drawn_) {
    // Sent only if a bar was drawn, which keeps escape codes out of plain logs.
    std::fprintf(out_, "\r\x1b[K");
    std::fflush(out_);
  }
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

}  // namespace vdiskd::backup
