// The progress a run shows: a bar redrawn in place on a terminal, sparse plain lines elsewhere.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "backup/progress.h"

namespace vdiskd::backup {
namespace {

// Rewinds first because the stream still stands where the last write left it; the caller keeps
// ownership and closes it.
std::string written(std::FILE* f) {
  std::rewind(f);
  std::string text;
  // An int keeps EOF distinct from a 0xFF byte.
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  return text;
}

TEST(Progress, TerminalBarShowsBytesTotalRateAndTimeLeft) {
  std::FILE* f = std::tmpfile();
  Progress progress(f, true, "full copy", 4ull << 30);
  progress.add(1ll << 30);
  progress.show();
  progress.finish();
  const std::string text = written(f);
  std::fclose(f);
  // A quarter of the 30 cells is 7.5, shown as 7 filled; the rate after the comma varies with
  // timing, so the match stops there.
  EXPECT_TRUE(text.starts_with("\rfull copy [#######.......................] 1.0 GiB of 4.0 GiB (25%), ")) << text;
  EXPECT_NE(text.find("/s, ETA "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\r\x1b[K")) << "the bar's line is cleared at the end";
}

TEST(Progress, PlainOutputWaitsSecondsBetweenLines) {
  std::FILE* f = std::tmpfile();
  Progress progress(f, false, "incremental copy", 1000);
  progress.add(500);
  // Ten immediate calls fall inside the waiting time, and finish() adds no line either.
  for (int i = 0; i < 10; ++i) progress.show();
  progress.finish();
  EXPECT_EQ(written(f), "");
  std::fclose(f);
}

TEST(Progress, HumanUnits) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536ull << 20, "1.5 GiB"}, {64ull << 40, "64.0 TiB"}};
  for (auto [bytes, text] : cases) EXPECT_EQ(human_bytes(bytes), text);
  EXPECT_EQ(clock_text(65), "1:05");
  // 3725 = 3600 + 2*60 + 5; minutes gain a leading zero only once hours are shown.
  EXPECT_EQ(clock_text(3725), "1:02:05");
}

}  // namespace
}  // namespace vdiskd::backup
