// Cost of the VHDX reader against peers measured in the same run:
//  - open + size + close of a 64 GiB dynamic VHDX against open + fstat + close of a raw file;
//  - sequential 16 KiB reads of fixed and dynamic VHDX against pread of the same bytes in a
//    raw file (both from the page cache), apart and taken in turns.
// At the end the ratios reader / peer are printed, from the best of five repetitions each.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/support/temp_dir.h"
#include "bench_support.h"
#include "platform/portable/image.h"

namespace {

using vdiskd::platform::portable::OpenOptions;
using vdiskd::platform::portable::open_image;
using vdiskd::bench::read_size;
using vdiskd::bench::run_or_exit;

constexpr std::uint64_t data_size = 256ull << 20;

struct Images {
  vdiskd::testing::TempDir dir;
  std::string big, dynamic, fixed, raw;
  Images() {
    big = (dir / "big.vhdx").string();
    dynamic = (dir / "dynamic.vhdx").string();
    fixed = (dir / "fixed.vhdx").string();
    raw = (dir / "data.raw").string();
    run_or_exit("qemu-img create -q -f vhdx -o block_size=32M " + big + " 64G");
    run_or_exit("qemu-img create -q -f vhdx -o block_size=32M " + dynamic + " 256M");
    run_or_exit("qemu-io -f vhdx -c 'write -P 0x5a 0 256M' " + dynamic + " >/dev/null");
    run_or_exit("qemu-img convert -f vhdx -O raw " + dynamic + " " + raw);
    run_or_exit("qemu-img convert -f raw -O vhdx -o subformat=fixed " + raw + " " + fixed);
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

void BM_OpenStatClose_RawPeer(benchmark::State& state) { vdiskd::bench::open_fstat_close(state, images().big); }
BENCHMARK(BM_OpenStatClose_RawPeer);

void sequential_image_reads(benchmark::State& state, const std::string& path) {
  vdiskd::bench::sequential_image_reads(state, path, data_size);
}

void BM_SequentialRead16K_VhdxDynamic(benchmark::State& state) { sequential_image_reads(state, images().dynamic); }
void BM_SequentialRead16K_VhdxFixed(benchmark::State& state) { sequential_image_reads(state, images().fixed); }
BENCHMARK(BM_SequentialRead16K_VhdxDynamic);
BENCHMARK(BM_SequentialRead16K_VhdxFixed);

void BM_SequentialRead16K_PreadPeer(benchmark::State& state) {
  vdiskd::bench::sequential_preads(state, images().raw, data_size);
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

void print_ratios(const vdiskd::bench::TimesReporter& reporter) {
  const std::pair<const char*, const char*> pairs[] = {
      {"BM_OpenSizeClose_Vhdx64G", "BM_OpenStatClose_RawPeer"},
      {"BM_SequentialRead16K_VhdxDynamic", "BM_SequentialRead16K_PreadPeer"},
      {"BM_SequentialRead16K_VhdxFixed", "BM_SequentialRead16K_PreadPeer"},
  };
  for (auto [ours, peer] : pairs) {
    auto a = reporter.time(ours), b = reporter.time(peer);
    if (!a || !b) continue;
    std::printf("%s / %s: time ratio %.2f (throughput %.2fx of the peer)\n", ours, peer, *a / *b, *b / *a);
  }
}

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
  // The best repetition of each: other work on the host only ever adds time.
  vdiskd::bench::TimesReporter reporter(vdiskd::bench::TimesReporter::Key::function_name);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
