// Cost of the VHD reader against peers measured in the same run:
//  - open + size + close of a 64 GiB dynamic VHD against open + fstat + close of a raw file;
//  - sequential 16 KiB reads of fixed, dynamic and differencing VHDs against pread of the same
//    guest bytes in a raw file (everything from the page cache, warmed before measuring).
// At the end the ratios (peer time / reader time, so 1.0 is parity and more is faster) are printed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/temp_dir.h"
#include "../tests/support/vhd_writer.h"
#include "platform/portable/image.h"

namespace {

using vdiskd::platform::portable::Image;
using vdiskd::platform::portable::open_image;
using vdiskd::platform::portable::OpenOptions;
using vdiskd::testing::VhdWriter;

constexpr std::size_t read_size = 16 * 1024;
constexpr std::uint64_t data_size = 128ull << 20;
constexpr std::uint64_t block = 2ull << 20;

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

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
    run("qemu-img create -q -f vpc -o subformat=dynamic,force_size=on " + big + " 64G");
    // The peer file is written by qemu-img like the images: how a file was written (small or
    // large writes) changes how fast the page cache serves it, and that must not skew the ratio.
    const std::string random = (dir / "random.bin").string();
    run("head -c " + std::to_string(data_size) + " /dev/urandom > " + random);
    run("qemu-img convert -f raw -O raw " + random + " " + raw);
    run("qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on " + raw + " " + dynamic);
    run("qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on " + raw + " " + fixed);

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
    for (const std::string& f : {raw, dynamic, fixed, child, child_raw}) run("cat " + f + " > /dev/null");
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

void BM_OpenStatClose_RawPeer(benchmark::State& state) {
  for (auto _ : state) {
    int fd = ::open(images().big.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    benchmark::DoNotOptimize(st.st_size);
    ::close(fd);
  }
}
BENCHMARK(BM_OpenStatClose_RawPeer)->Repetitions(5);

void sequential_pread(benchmark::State& state, const std::string& path) {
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

void sequential_image(benchmark::State& state, const std::string& path) {
  auto image = open_image(path, {});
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

// Keeps the best time per iteration of each benchmark so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration) {
        auto [it, fresh] = times.emplace(r.run_name.function_name, r.GetAdjustedRealTime());
        if (!fresh && r.GetAdjustedRealTime() < it->second) it->second = r.GetAdjustedRealTime();
      }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  images();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* subject, const char* peer) {
    auto s = reporter.times.find(subject), p = reporter.times.find(peer);
    if (s == reporter.times.end() || p == reporter.times.end() || s->second <= 0) return;
    std::printf("%-28s vs %-26s peer/reader time ratio %.2f\n", subject, peer, p->second / s->second);
  };
  ratio("BM_OpenSizeClose_Vhd64G", "BM_OpenStatClose_RawPeer");
  ratio("BM_Read16K_VhdFixed", "BM_Read16K_RawPeer");
  ratio("BM_Read16K_VhdDynamic", "BM_Read16K_RawPeer");
  ratio("BM_Read16K_VhdDifferencing", "BM_Read16K_ChildRawPeer");
  benchmark::Shutdown();
  return 0;
}
