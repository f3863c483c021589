#pragma once
// What a run tells the person watching it: on a terminal a bar redrawn in place with bytes
// done and total, rate and time left; otherwise a plain line every few seconds. Then a summary.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vdiskd::backup {

// 1.5 GiB, 512 B: powers of 1024 with one decimal.
std::string human_bytes(std::uint64_t bytes);
// 1:02:03, 4:05: the time left in hours, minutes and seconds.
std::string clock_text(double seconds);

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  // `out` receives the bar or the lines; `terminal` chooses which.
  Progress(std::FILE* out, bool terminal, std::string what, std::uint64_t total);

  void add(std::int64_t bytes);
  // Redraws the bar, or writes a line when the last one is old enough.
  void show();
  // Clears the bar (a terminal needs its line back) and returns the seconds since the start.
  double finish();

  std::uint64_t done() const { return done_; }

 private:
  std::string line(bool bar) const;

  std::FILE* out_;
  bool terminal_;
  std::string what_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_shown_ = start_;
  bool drawn_ = false;
};

}  // namespace vdiskd::backup
