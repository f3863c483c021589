#pragma once
// The least an answer must move: `least` bytes over any `window`, looked at once per slice of it.
// A client that stops reading is let go within a window and a slice of its last progress, however
// much the system's buffers took at first, and one that reads a byte now and then cannot hold the
// connection for ever.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

namespace vdiskd::web {

class SendPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t slices = 6;

  SendPace(std::chrono::milliseconds window, std::uint64_t least) : window_(window), least_(least) {}

  // An answer begins: its windows count from now.
  void start(Clock::time_point now) {
    start_ = now;
    current_ = 0;
    moved_.fill(0);
  }

  // How long one send may wait for room before it counts its progress.
  std::chrono::milliseconds slice() const {
    return std::max(std::chrono::milliseconds{1}, window_ / static_cast<long>(slices));
  }

  // The send time limit of a socket under this pace: a slice where a send that ran out of it can
  // go on (POSIX), the whole window where it cannot (Winsock leaves such a socket in no known
  // state). Defined with the host's socket calls.
  std::chrono::milliseconds send_time_limit() const;

  // Counts what a send moved (0 after a wait that moved nothing); false once the last window,
  // the slice under way included, moved fewer than the least.
  bool moved(std::uint64_t bytes, Clock::time_point now) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
    const std::uint64_t slice_now = static_cast<std::uint64_t>(std::max<long long>(elapsed.count(), 0)) /
                                    static_cast<std::uint64_t>(slice().count());
    for (std::uint64_t s = current_ + 1; s <= slice_now && s <= current_ + slices; ++s) moved_[s % slices] = 0;
    if (slice_now > current_ + slices) moved_.fill(0);
    current_ = std::max(current_, slice_now);
    moved_[current_ % slices] += bytes;
    if (current_ < slices) return true;  // no whole window yet
    std::uint64_t total = 0;
    for (std::uint64_t m : moved_) total += m;
    return total >= least_;
  }

 private:
  std::chrono::milliseconds window_;
  std::uint64_t least_;
  Clock::time_point start_{};
  std::uint64_t current_ = 0;
  std::array<std::uint64_t, slices> moved_{};
};

}  // namespace vdiskd::web
