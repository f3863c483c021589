// Cost of the VHD reader against peers measured in the same run:
//  - open + size + close of a 64 GiB dynamic VHD against open + fstat + close of a raw file;
//  - sequential 16 KiB reads of fixed, dynamic and differencing VHDs against pread of the same
//    guest bytes in a raw file (everything from the page cache, warmed before measuring).
// At the end the ratios (peer time / reader time, so 1.0 is parity and more is faster) are printed.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/support/temp_dir.h"
#include "../tests/support/vhd_writer.h"
#include "bench_support.h"
#include "platform/portable/image.h"

namespace {

using vdiskd::platform::portable::open_image;
using vdiskd::bench::run_or_exit;
using vdiskd::testing::VhdWriter;

constexpr std::uint64_t data_size = 128ull << 20;
constexpr std::uint64_t block = 2ull << 20;

struct Images {
  vdiskd::testing::TempDir dir;
  std::string big, dynamic, fixed, raw, child, child_raw;
  Images() {
    big = (dir / "big.vhd").string();
    dynamic = (dir / "dynamic.vhd").string();
    fixed = (dir / "fixed.vhd").string();
    raw = (dir / "data.raw").string();
    child = (dir / "child.vhd").string();
    child_raw = (dir / "child.raw").string();
    run_or_exit("qemu-img create -q -f vpc -o subformat=dynamic,force_size=on " + big + " 64G");
    // The peer file is written by qemu-img like the images: how a file was written (small or
    // large writes) changes how fast the page cache serves it, and that must not skew the ratio.
    const std::string random = (dir / "random.bin").string();
    run_or_exit("head -c " + std::to_string(data_size) + " /dev/urandom > " + random);
    run_or_exit("qemu-img convert -f raw -O raw " + random + " " + raw);
    run_or_exit("qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on " + raw + " " + dynamic);
    run_or_exit("qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on " + raw + " " + fixed);

    // A child over the dynamic image: even blocks wholly its own, odd blocks half its own
    // (alternating 64 KiB runs), so reads switch between child and parent within a block.
    auto parent = open_image(dynamic, {});
    if (!parent) std::exit(1);
    VhdWriter writer(VhdWriter::Type::differencing, data_size, block);
    writer.parent((*parent)->linkage_id(), {{"W2ru", "dynamic.vhd"}});
    const std::string run_data(64 << 10, '\x77');
    for (std::uint64_t at = 0; at < data_size; at += 64 << 10)
      if ((at / block) % 2 == 0 || (at / (64 << 10)) % 2 == 0) writer.write(at, run_data);
    writer.save(child);
    VhdWriter::save_bytes(child_raw, writer.view_over(vdiskd::testing::read_file(raw)));
    for (const std::string& f : {raw, dynamic, fixed, child, child_raw}) run_or_exit("cat " + f + " > /dev/null");
  }
};

Images& images() {
  static Images instance;
  return instance;
}

void BM_OpenSizeClose_Vhd64G(benchmark::State& state) {
  for (auto _ : state) {
    auto image = open_image(images().big, {});
    if (!image) {
      state.SkipWithError("open failed");
      return;
    }
    benchmark::DoNotOptimize((*image)->virtual_size());
  }
}
BENCHMARK(BM_OpenSizeClose_Vhd64G)->Repetitions(5);

void BM_OpenStatClose_RawPeer(benchmark::State& state) { vdiskd::bench::open_fstat_close(state, images().big); }
BENCHMARK(BM_OpenStatClose_RawPeer)->Repetitions(5);

void sequential_pread(benchmark::State& state, const std::string& path) {
  vdiskd::bench::sequential_preads(state, path, data_size);
}
void sequential_image(benchmark::State& state, const std::string& path) {
  vdiskd::bench::sequential_image_reads(state, path, data_size);
}

void BM_Read16K_RawPeer(benchmark::State& state) { sequential_pread(state, images().raw); }
void BM_Read16K_VhdFixed(benchmark::State& state) { sequential_image(state, images().fixed); }
void BM_Read16K_VhdDynamic(benchmark::State& state) { sequential_image(state, images().dynamic); }
void BM_Read16K_ChildRawPeer(benchmark::State& state) { sequential_pread(state, images().child_raw); }
void BM_Read16K_VhdDifferencing(benchmark::State& state) { sequential_image(state, images().child); }
// Repeated, and the best run of each kept, so a peer measured first is not at a disadvantage.
BENCHMARK(BM_Read16K_RawPeer)->Repetitions(5);
BENCHMARK(BM_Read16K_VhdFixed)->Repetitions(5);
BENCHMARK(BM_Read16K_VhdDynamic)->Repetitions(5);
BENCHMARK(BM_Read16K_ChildRawPeer)->Repetitions(5);
BENCHMARK(BM_Read16K_VhdDifferencing)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  images();
  // The best time per iteration of each benchmark, so the ratios can be printed at the end.
  vdiskd::bench::TimesReporter reporter(vdiskd::bench::TimesReporter::Key::function_name);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* subject, const char* peer) {
    if (auto r = reporter.ratio(peer, subject))
      std::printf("%-28s vs %-26s peer/reader time ratio %.2f\n", subject, peer, *r);
  };
  ratio("BM_OpenSizeClose_Vhd64G", "BM_OpenStatClose_RawPeer");
  ratio("BM_Read16K_VhdFixed", "BM_Read16K_RawPeer");
  ratio("BM_Read16K_VhdDynamic", "BM_Read16K_RawPeer");
  ratio("BM_Read16K_VhdDifferencing", "BM_Read16K_ChildRawPeer");
  benchmark::Shutdown();
  return 0;
}
