// The least an answer must move, over every window: what the system's buffers take at first
// counts once, and a reader that stops is let go a window (and at most a slice) after its last
// progress, while one at the rate goes on for ever.

#include <gtest/gtest.h>

#include <chrono>

#include "web/send_pace.h"

namespace vdiskd::testing {
namespace {

using namespace std::chrono_literals;
using web::SendPace;

// Feeds the pace `per_slice` bytes once per slice after a first `burst`; returns how long it held.
std::chrono::milliseconds held_for(std::uint64_t burst, std::uint64_t per_slice) {
  SendPace pace(30s, 120 * 1024);  // 4 KiB/s over 30 s
  const auto start = SendPace::Clock::now();
  pace.start(start);
  if (!pace.moved(burst, start)) return 0ms;
  for (auto t = pace.slice(); t < 600s; t += pace.slice())
    if (!pace.moved(per_slice, start + t)) return t;
  return 600s;
}

TEST(SendPace, HoldsWhileTheLastWindowMovedTheLeast) {
  struct Case {
    const char* name;
    std::uint64_t burst, per_slice;
    std::chrono::milliseconds low, high;  // when it is let go
  };
  const Case cases[] = {
      {"stops after the buffers filled", 4 << 20, 0, 30s, 35s},
      {"stops at once", 0, 0, 30s, 30s},
      {"a trickle below the rate", 4 << 20, 1000, 30s, 35s},
      {"just at the rate", 0, 20 * 1024, 600s, 600s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto held = held_for(c.burst, c.per_slice);
    EXPECT_GE(held, c.low);
    EXPECT_LE(held, c.high);
  }
}

TEST(SendPace, StartsAfreshForEachAnswer) {
  SendPace pace(30s, 1000);
  const auto t0 = SendPace::Clock::now();
  pace.start(t0);
  EXPECT_FALSE(pace.moved(0, t0 + 31s));
  pace.start(t0 + 40s);
  EXPECT_TRUE(pace.moved(0, t0 + 41s));
  EXPECT_TRUE(pace.moved(1000, t0 + 75s));
  EXPECT_FALSE(pace.moved(0, t0 + 200s));  // a long wait empties every slice
}

}  // namespace
}  // namespace vdiskd::testing
