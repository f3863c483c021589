// What a log call costs: a suppressed message against its peer, one relaxed atomic load; a
// printed line against its peer, one write(2) of the same bytes to /dev/null.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "log/logger.h"

namespace {

using namespace vdiskd;

std::atomic<int> peer_word{3};

// Logging goes to /dev/null while a benchmark runs; the report, printed after it, does not.
struct StdoutToNull {
  StdoutToNull() {
    std::fflush(stdout);
    saved = ::dup(STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  StdoutToNull(const StdoutToNull&) = delete;
  StdoutToNull& operator=(const StdoutToNull&) = delete;
  ~StdoutToNull() {
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
  int saved = -1;
};

void peer_atomic_load(benchmark::State& state) {
  for (auto _ : state) {
    bool pass = 4 <= peer_word.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(pass);
  }
}

void suppressed_log(benchmark::State& state) {
  StdoutToNull null;
  log::init_logger(log::LogLevel::normal);
  int request = 42;
  for (auto _ : state)
    VDISKD_LOG(log::Severity::debug, log::Kind::indented, log::Origin::service,
               "Filled peek buf with " + std::to_string(request) + " bytes.");
}

void peer_write(benchmark::State& state) {
  StdoutToNull null;
  const std::string line = "    => Matched: GET /vdisk/<path>/info application/json (get_disk_info)\n";
  for (auto _ : state) benchmark::DoNotOptimize(::write(STDOUT_FILENO, line.data(), line.size()));
}

void printed_log(benchmark::State& state) {
  StdoutToNull null;
  log::init_logger(log::LogLevel::normal);
  for (auto _ : state)
    VDISKD_LOG(log::Severity::info, log::Kind::indented, log::Origin::service,
               "Matched: GET /vdisk/<path>/info application/json (get_disk_info)");
}

BENCHMARK(peer_atomic_load);
BENCHMARK(suppressed_log);
BENCHMARK(peer_write);
BENCHMARK(printed_log);

}  // namespace

BENCHMARK_MAIN();
