// Cost of the VHDX reader against peers measured in the same run:
//  - open + size + close of a 64 GiB dynamic VHDX against open + fstat + close of a raw file;
//  - sequential 16 KiB reads of fixed and dynamic VHDX against pread of the same bytes in a
//    raw file (both from the page cache), apart and taken in turns.
// At the end the ratios reader / peer are printed, from the best of five repetitions each.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/temp_dir.h"
#include "platform/portable/image.h"

namespace {

using vdiskd::platform::portable::Image;
using vdiskd::platform::portable::OpenOptions;
using vdiskd::platform::portable::open_image;

constexpr std::size_t read_size = 16 * 1024;
constexpr std::uint64_t data_size = 256ull << 20;

struct Images {
  vdiskd::testing::TempDir dir;
  std::string big, dynamic, fixed, raw;
  Images() {
    big = (dir / "big.vhdx").string();
    dynamic = (dir / "dynamic.vhdx").string();
    fixed = (dir / "fixed.vhdx").string();
    raw = (dir / "data.raw").string();
    auto run = [](const std::string& cmd) {
      if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
      }
    };
    run("qemu-img create -q -f vhdx -o block_size=32M " + big + " 64G");
    run("qemu-img create -q -f vhdx -o block_size=32M " + dynamic + " 256M");
    run("qemu-io -f vhdx -c 'write -P 0x5a 0 256M' " + dynamic + " >/dev/null");
    run("qemu-img convert -f vhdx -O raw " + dynamic + " " + raw);
    run("qemu-img convert -f raw -O vhdx -o subformat=fixed " + raw + " " + fixed);
    for (const std::string* p : {&big, &dynamic, &fixed, &raw}) recache(*p);
  }

  // Files written by different tools sit in the page cache differently; dropping and reading
  // them back the same way makes the reader and its peer copy from alike cached pages.
  static void recache(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::vector<char> buf(1 << 20);
    for (off_t at = 0; ::pread(fd, buf.data(), buf.size(), at) > 0; at += static_cast<off_t>(buf.size())) {
    }
    ::close(fd);
  }
};

Images& images() {
  static Images instance;
  return instance;
}

void BM_OpenSizeClose_Vhdx64G(benchmark::State& state) {
  OpenOptions options;
  for (auto _ : state) {
    auto image = open_image(images().big, options);
    if (!image) {
      state.SkipWithError("open failed");
      return;
    }
    benchmark::DoNotOptimize((*image)->virtual_size());
  }
}
BENCHMARK(BM_OpenSizeClose_Vhdx64G);

void BM_OpenStatClose_RawPeer(benchmark::State& state) {
  for (auto _ : state) {
    int fd = ::open(images().big.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    benchmark::DoNotOptimize(st.st_size);
    ::close(fd);
  }
}
BENCHMARK(BM_OpenStatClose_RawPeer);

void sequential_image_reads(benchmark::State& state, const std::string& path) {
  auto image = open_image(path, OpenOptions{});
  if (!image) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<std::byte> buf(read_size);
  std::uint64_t at = 0;
  for (auto _ : state) {
    if (!(*image)->read(at, buf)) {
      state.SkipWithError("read failed");
      return;
    }
    at = (at + read_size) % data_size;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * read_size));
}

void BM_SequentialRead16K_VhdxDynamic(benchmark::State& state) { sequential_image_reads(state, images().dynamic); }
void BM_SequentialRead16K_VhdxFixed(benchmark::State& state) { sequential_image_reads(state, images().fixed); }
BENCHMARK(BM_SequentialRead16K_VhdxDynamic);
BENCHMARK(BM_SequentialRead16K_VhdxFixed);

void BM_SequentialRead16K_PreadPeer(benchmark::State& state) {
  int fd = ::open(images().raw.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::byte> buf(read_size);
  std::uint64_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at)));
    at = (at + read_size) % data_size;
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * read_size));
}
BENCHMARK(BM_SequentialRead16K_PreadPeer);

// Reader and pread of the same guest bytes taken in turns, so load on the host falls on both
// alike; the counter peer_share is pread's time over the reader's (>= 0.9 is the goal).
void interleaved_reads(benchmark::State& state, const std::string& path) {
  auto image = open_image(path, OpenOptions{});
  int fd = ::open(images().raw.c_str(), O_RDONLY | O_CLOEXEC);
  if (!image || fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<std::byte> buf(read_size);
  std::uint64_t at = 0;
  std::chrono::nanoseconds ours{0}, peer{0};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!(*image)->read(at, buf)) {
      state.SkipWithError("read failed");
      break;
    }
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at)));
    const auto t2 = std::chrono::steady_clock::now();
    ours += t1 - t0;
    peer += t2 - t1;
    at = (at + read_size) % data_size;
  }
  ::close(fd);
  state.counters["peer_share"] = ours.count() > 0 ? static_cast<double>(peer.count()) / static_cast<double>(ours.count()) : 0;
}
void BM_InterleavedRead16K_VhdxDynamicVsPread(benchmark::State& state) { interleaved_reads(state, images().dynamic); }
void BM_InterleavedRead16K_VhdxFixedVsPread(benchmark::State& state) { interleaved_reads(state, images().fixed); }
BENCHMARK(BM_InterleavedRead16K_VhdxDynamicVsPread);
BENCHMARK(BM_InterleavedRead16K_VhdxFixedVsPread);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The best repetition of each: other work on the host only ever adds time.
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      auto [it, fresh] = per_iteration_.emplace(run.run_name.function_name, run.GetAdjustedRealTime());
      if (!fresh) it->second = std::min(it->second, run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_OpenSizeClose_Vhdx64G", "BM_OpenStatClose_RawPeer"},
        {"BM_SequentialRead16K_VhdxDynamic", "BM_SequentialRead16K_PreadPeer"},
        {"BM_SequentialRead16K_VhdxFixed", "BM_SequentialRead16K_PreadPeer"},
    };
    for (auto [ours, peer] : pairs) {
      auto a = per_iteration_.find(ours), b = per_iteration_.find(peer);
      if (a == per_iteration_.end() || b == per_iteration_.end()) continue;
      std::printf("%s / %s: time ratio %.2f (throughput %.2fx of the peer)\n", ours, peer, a->second / b->second,
                  b->second / a->second);
    }
  }

 private:
  std::map<std::string, double> per_iteration_;
};

}  // namespace

int main(int argc, char** argv) {
  // Five repetitions unless told otherwise, so the ratios rest on the best of each.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  bool given = false;
  for (char* a : args) given = given || std::string(a).rfind("--benchmark_repetitions", 0) == 0;
  if (!given) args.push_back(repetitions.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  images();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
