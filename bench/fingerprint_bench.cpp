// Cost of portable change tracking against peers measured in the same run:
//  - fingerprinting 1 GiB of allocated data (dynamic VHDX and VHD, from the page cache) on one
//    thread and on as many as a scan takes here, against `xxhsum -H3` and `cat` of the same
//    bytes in a raw file;
//  - open + the size + release of a 64 GiB dynamic VHDX against open + fstat +
//    close of a raw file;
//  - a change-tracking state read of an unchanged, tracked disk (open + state + close) against
//    open + size + close of the same disk: the state read must not scan.
// At the end each measurement is printed as a multiple of its peer's time.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/support/temp_dir.h"
#include "bench_support.h"
#include "platform/error_codes.h"
#include "platform/portable/image.h"
#include "platform/portable/portable_backend.h"
#include "platform/portable/tracking/fingerprint.h"
#include "platform/portable/tracking/tracking_record.h"

namespace {

namespace vp = vdiskd::platform;
namespace portable = vdiskd::platform::portable;
using vdiskd::bench::run_or_exit;

constexpr std::uint64_t data_size = 1ull << 30;

struct Images {
  vdiskd::testing::TempDir dir;
  std::string raw, vhdx, vhd, big, tracked;
  Images() {
    raw = (dir / "data.raw").string();
    vhdx = (dir / "data.vhdx").string();
    vhd = (dir / "data.vhd").string();
    big = (dir / "big.vhdx").string();
    tracked = (dir / "tracked.vhdx").string();
    // Incompressible content, so no peer gains from a pattern.
    run_or_exit("head -c " + std::to_string(data_size) + " /dev/urandom > " + raw);
    run_or_exit("qemu-img convert -f raw -O vhdx -o subformat=dynamic " + raw + " " + vhdx);
    run_or_exit("qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on " + raw + " " + vhd);
    run_or_exit("qemu-img create -q -f vhdx -o block_size=32M " + big + " 64G");
    run_or_exit("qemu-img create -q -f vhdx " + tracked + " 64G");
    run_or_exit("qemu-io -f vhdx -c 'write -P 0x5a 0 64M' " + tracked + " >/dev/null");
    run_or_exit("touch -d '2020-01-01 00:00:00' " + tracked);  // content older than any timestamp tick
    for (const std::string* p : {&raw, &vhdx, &vhd, &big, &tracked}) run_or_exit("cat " + *p + " > /dev/null");
  }
};

Images& images() {
  static Images i;
  return i;
}

void fingerprint(benchmark::State& state, const std::string& path) {  // state.range(0): threads
  auto image = portable::open_image(path, {});
  if (!image) {
    state.SkipWithError("open failed");
    return;
  }
  const std::uint32_t block = portable::tracking_block_size((*image)->virtual_size());
  portable::FingerprintKey key;
  if (!portable::system_random(key)) state.SkipWithError("no random key");
  const portable::ScanThreads threads{static_cast<unsigned>(state.range(0)), [&path] {
                                        auto other = portable::open_image(path, {});
                                        return other ? std::move(*other) : nullptr;
                                      }};
  for (auto _ : state) {
    auto table = portable::fingerprint_disk(**image, block, key, threads);
    if (!table) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data_size));
}

void peer_cat(benchmark::State& state) {
  const std::string command = "cat " + images().raw + " > /dev/null";
  for (auto _ : state) run_or_exit(command);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data_size));
}
void peer_xxhsum(benchmark::State& state) {
  const std::string command = "xxhsum -H3 " + images().raw + " > /dev/null";
  for (auto _ : state) run_or_exit(command);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data_size));
}
void fingerprint_vhdx(benchmark::State& state) { fingerprint(state, images().vhdx); }
void fingerprint_vhd(benchmark::State& state) { fingerprint(state, images().vhd); }

void peer_open_fstat_close(benchmark::State& state) { vdiskd::bench::open_fstat_close(state, images().raw); }

void open_size_close(benchmark::State& state, const std::string& path) {
  const portable::PortableBackend disks;
  for (auto _ : state) {
    auto disk = disks.open(path, vdiskd::vdisk::Access::read_only);
    auto size = disk ? (*disk)->virtual_size() : std::expected<std::uint64_t, vdiskd::vdisk::DiskError>(0);
    if (!disk || !size) {
      state.SkipWithError("size failed");
      break;
    }
    benchmark::DoNotOptimize(*size);
  }
}
void open_size_close_64g(benchmark::State& state) { open_size_close(state, images().big); }
void open_size_close_tracked(benchmark::State& state) { open_size_close(state, images().tracked); }

void open_state_close_tracked(benchmark::State& state) {
  const portable::PortableBackend disks;
  const std::string& path = images().tracked;
  {
    auto disk = disks.open(path, vdiskd::vdisk::Access::read_write);
    if (!disk || !(*disk)->set_tracking(true)) state.SkipWithError("switch failed");
  }
  for (auto _ : state) {
    auto disk = disks.open(path, vdiskd::vdisk::Access::read_only);
    auto tracking = disk ? (*disk)->tracking_state() : std::expected<vdiskd::vdisk::RctInfo, vdiskd::vdisk::DiskError>();
    if (!disk || !tracking) {
      state.SkipWithError("state failed");
      break;
    }
    benchmark::DoNotOptimize(tracking->most_recent_id.data());
  }
}

BENCHMARK(peer_cat)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(peer_xxhsum)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(fingerprint_vhdx)
    ->Arg(1)
    ->Arg(portable::scan_thread_count())
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(fingerprint_vhd)
    ->Arg(1)
    ->Arg(portable::scan_thread_count())
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(peer_open_fstat_close)->Unit(benchmark::kMicrosecond);
BENCHMARK(open_size_close_64g)->Unit(benchmark::kMicrosecond);
BENCHMARK(open_size_close_tracked)->Unit(benchmark::kMicrosecond);
BENCHMARK(open_state_close_tracked)->Unit(benchmark::kMicrosecond);

// Each measurement as a multiple of its peer's time (below 1: faster).
void print_ratios(const vdiskd::bench::TimesReporter& reporter) {
  const std::string many = std::to_string(portable::scan_thread_count());
  const std::pair<std::string, std::string> pairs[] = {
      {"fingerprint_vhdx/1/iterations:5/real_time", "peer_xxhsum/iterations:5/real_time"},
      {"fingerprint_vhdx/1/iterations:5/real_time", "peer_cat/iterations:5/real_time"},
      {"fingerprint_vhdx/" + many + "/iterations:5/real_time", "peer_cat/iterations:5/real_time"},
      {"fingerprint_vhd/1/iterations:5/real_time", "peer_xxhsum/iterations:5/real_time"},
      {"fingerprint_vhd/1/iterations:5/real_time", "peer_cat/iterations:5/real_time"},
      {"fingerprint_vhd/" + many + "/iterations:5/real_time", "peer_cat/iterations:5/real_time"},
      {"open_size_close_64g", "peer_open_fstat_close"},
      {"open_state_close_tracked", "open_size_close_tracked"},
  };
  for (const auto& [ours, peer] : pairs)
    if (auto ratio = reporter.ratio(ours, peer)) std::printf("%-44s %.2fx %s\n", ours.c_str(), *ratio, peer.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  images();
  vdiskd::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
}
