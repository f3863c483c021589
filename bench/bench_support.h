#pragma once
// What the benchmarks share: setting up their files with shell commands, the raw-file peers
// they are measured against, and a console report that keeps each benchmark's time so the
// ratios to the peers can be printed after the run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/portable/image.h"
#include "web/body.h"

namespace vdiskd::bench {

inline constexpr std::size_t read_size = 16 * 1024;

// Runs a shell command; a failure ends the benchmark, since its files are not there.
inline void run_or_exit(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// A request without a body.
class EmptyBody final : public web::ByteSource {
 public:
  std::expected<std::size_t, std::string> read(std::span<char>) override { return 0; }
};

// The raw-file peer of an open + size + close: open + fstat + close.
inline void open_fstat_close(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    benchmark::DoNotOptimize(st.st_size);
    ::close(fd);
  }
}

// Sequential reads of `read_size` bytes with pread, wrapping at `data_size`.
inline void sequential_preads(benchmark::State& state, const std::string& path, std::uint64_t data_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(read_size);
  std::uint64_t at = 0;
  for (auto _ : state) {
    if (::pread(fd, buf.data(), read_size, static_cast<off_t>(at)) != static_cast<ssize_t>(read_size)) {
      state.SkipWithError("pread failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
    at = (at + read_size) % data_size;
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * read_size));
}

// Sequential reads of `read_size` bytes of an image's guest view, wrapping at `data_size`.
inline void sequential_image_reads(benchmark::State& state, const std::string& path, std::uint64_t data_size) {
  auto image = platform::portable::open_image(path, platform::portable::OpenOptions{});
  if (!image) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<std::byte> buf(read_size);
  std::uint64_t at = 0;
  for (auto _ : state) {
    if (!(*image)->read(at, buf)) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
    at = (at + read_size) % data_size;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * read_size));
}

// The console report, keeping the time per iteration of each benchmark: its best repetition
// (other work on the host only ever adds time), by its full name or by its function's name.
class TimesReporter : public benchmark::ConsoleReporter {
 public:
  enum class Key { full_name, function_name };
  explicit TimesReporter(Key key = Key::full_name) : key_(key) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const std::string name = key_ == Key::full_name ? run.benchmark_name() : run.run_name.function_name;
      auto [it, fresh] = times_.emplace(name, run.GetAdjustedRealTime());
      if (!fresh && run.GetAdjustedRealTime() < it->second) it->second = run.GetAdjustedRealTime();
    }
  }

  const std::map<std::string, double>& times() const { return times_; }
  std::optional<double> time(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end()) return std::nullopt;
    return it->second;
  }
  // `numerator`'s time over `denominator`'s, when both ran and the denominator took any time.
  std::optional<double> ratio(const std::string& numerator, const std::string& denominator) const {
    auto a = time(numerator), b = time(denominator);
    if (!a || !b || *b <= 0) return std::nullopt;
    return *a / *b;
  }

 private:
  Key key_;
  std::map<std::string, double> times_;
};

}  // namespace vdiskd::bench
