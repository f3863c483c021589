// Chains of backups against the real service over loopback: a disk written by qemu-io between
// runs, a point per run, and every point restored (raw, fixed VHD, dynamic VHDX) byte for byte as
// `qemu-img convert -O raw` saw the disk at that moment. The table covers both formats, patterns,
// data turned to zeros, unaligned bytes across chunk edges, writes at the disk's end (a short last
// chunk), small and large chunks, a second full backup (deduplicated) and an encrypted repository.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup_client_harness.h"

namespace vdiskd::testing {
namespace {

struct Write {
  int pattern;  // 0 writes zeros
  std::uint64_t offset, length;
};
struct Step {
  std::vector<Write> writes;
  bool full = false;  // the run is given --full
};
struct Chain {
  const char* name;
  ImageKind kind;
  std::uint64_t size;
  std::vector<std::string> init;  // init's options
  std::vector<Step> steps;
  friend void PrintTo(const Chain& c, std::ostream* os) { *os << c.name; }
};

constexpr std::uint64_t K = 1024;
constexpr std::uint64_t M = 1024 * 1024;

std::vector<Write> scattered(int pattern, int count, std::uint64_t size, std::uint64_t seed) {
  std::vector<Write> writes;
  for (int i = 0; i < count; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    writes.push_back({pattern + i % 7, (seed >> 20) % (size / (4 * K)) * 4 * K, 4 * K});
  }
  return writes;
}

const Chain chains[] = {
    {"vhdx_patterns", vhdx_kind, 16 * M, {},
     {{{{1, 0, 3 * M}, {2, 9 * M, M}}}, {{{3, M + 512, 4 * K}, {4, 5 * M - 100, 300 * K}}}, {{{5, 15 * M, M}}}}},
    {"vhdx_data_becomes_zeros", vhdx_kind, 16 * M, {},
     {{{{1, 0, 8 * M}}}, {{{0, 2 * M, M}, {0, 4 * M + 4 * K, 4 * K}}}, {{{7, 2 * M, 512}}}}},
    {"vhdx_unaligned_bytes_at_chunk_edges", vhdx_kind, 8 * M, {"--chunk-size", "64K"},
     {{{{1, 64 * K - 1, 3}, {2, 1000, 7}}}, {{{3, 3 * 64 * K - 1, 2}, {4, 100, 1}}}, {{{5, 64 * K - 3, 6}}}}},
    {"vhdx_disk_end", vhdx_kind, 16 * M + 512, {},
     {{{{1, 16 * M, 512}, {2, 0, 512}}}, {{{3, 16 * M + 412, 100}}}, {{{0, 16 * M, 512}}}}},
    {"vhd_dynamic_patterns", vhd_kind, 16 * M, {},
     {{{{1, 0, 3 * M}, {2, 9 * M, M}}}, {{{3, M + 512, 4 * K}, {4, 5 * M - 100, 300 * K}}}, {{{5, 15 * M, M}}}}},
    {"vhd_fixed_patterns", fixed_vhd_kind, 16 * M, {},
     {{{{1, 0, 3 * M}, {2, 9 * M, M}}}, {{{3, M + 512, 4 * K}}}, {{{0, 9 * M, M}}}}},
    {"vhd_dynamic_zeros_and_unaligned", vhd_kind, 8 * M, {"--chunk-size", "64K"},
     {{{{1, 0, 2 * M}}}, {{{0, 64 * K, 64 * K}, {2, 200 * K + 3, 5}}}, {{{0, 0, 2 * M}}}}},
    {"vhd_fixed_disk_end", fixed_vhd_kind, 16 * M + 512, {},
     {{{{1, 16 * M - 512, 1024}}}, {{{2, 16 * M + 511, 1}}}}},
    {"vhdx_scattered_4k_writes", vhdx_kind, 16 * M, {"--chunk-size", "64K"},
     {{{{1, 0, 4 * M}}}, {scattered(10, 40, 16 * M, 1)}, {scattered(20, 40, 16 * M, 2)}}},
    {"vhdx_second_full_stores_nothing", vhdx_kind, 16 * M, {},
     {{{{1, 0, 5 * M}}}, {{}, true}, {{{2, 3 * M, 4 * K}}}}},
    {"vhdx_long_chain", vhdx_kind, 8 * M, {"--chunk-size", "256K"},
     {{{{1, 0, M}}}, {{{2, 100, 100}}}, {{{3, 2 * M, 256 * K}}}, {{{0, 0, M}}}, {{{4, 8 * M - 4 * K, 4 * K}}},
      {{{5, 300 * K, 5}}, true}}},
    {"vhd_dynamic_everything_rewritten", vhd_kind, 8 * M, {}, {{{{1, 0, 8 * M}}}, {{{2, 0, 8 * M}}}}},
    {"vhdx_4m_chunks", vhdx_kind, 16 * M, {"--chunk-size", "4M"},
     {{{{1, 0, 6 * M}}}, {scattered(30, 10, 16 * M, 3)}, {{{0, 4 * M, 4 * M}}}}},
    {"vhdx_encrypted", vhdx_kind, 16 * M, {"--encrypt", "@key"},
     {{{{1, 0, 3 * M}, {2, 9 * M, M}}}, {{{3, M + 512, 4 * K}, {0, 9 * M, 4 * K}}}}},
};

// The restored image's guest view, through qemu-img (a VHD's size from its footer).
bool restored_view(const std::string& format, const std::filesystem::path& image, const std::filesystem::path& raw) {
  std::filesystem::remove(raw);
  if (format == "raw") return run_command("cp --sparse=always " + quoted(image) + " " + quoted(raw));
  if (format == "vhd")
    return run_command("qemu-img convert --image-opts driver=vpc,force_size_calc=current_size,file.filename=" +
                       image.string() + " -O raw " + quoted(raw));
  return convert_to_raw("vhdx", image, raw) && run_command("qemu-img check -q -f vhdx " + quoted(image));
}

class RepositoryChain : public ::testing::TestWithParam<Chain> {};

TEST_P(RepositoryChain, EveryPointRestoresAsTheDiskWasInEachFormat) {
  const Chain& chain = GetParam();
  TempDir dir;
  std::vector<std::string> init = chain.init;
  for (auto& option : init)
    if (option == "@key") option = (dir / "repo.key").string();
  TestRepository repo(dir, init);
  const auto disk = dir / (std::string("disk.") + chain.kind.name);
  ASSERT_TRUE(make_image(chain.kind, disk, std::to_string(chain.size)));
  ServiceProcess service(dir);

  std::vector<std::filesystem::path> views;
  for (std::size_t i = 0; i < chain.steps.size(); ++i) {
    const Step& step = chain.steps[i];
    // One qemu-io run writes the step's writes in order, as a guest would.
    std::string writes;
    for (const Write& w : step.writes)
      writes += w.pattern == 0 ? " -c 'write -q -z " + std::to_string(w.offset) + " " + std::to_string(w.length) + "'"
                               : " -c 'write -q -P " + std::to_string(w.pattern) + " " + std::to_string(w.offset) +
                                     " " + std::to_string(w.length) + "'";
    if (!writes.empty()) {
      ASSERT_TRUE(run_command("qemu-io -f " + std::string(chain.kind.driver) + writes + " " + quoted(disk) + " >/dev/null"));
    }
    views.push_back(dir / ("view-" + std::to_string(i) + ".raw"));
    ASSERT_TRUE(convert_to_raw(chain.kind.driver, disk, views.back()));
    ClientResult run = repo.backup(service.url(), {disk.string()}, step.full ? std::vector<std::string>{"--full"}
                                                                             : std::vector<std::string>{});
    ASSERT_EQ(run.status, 0) << "step " << i << ": " << run.err;
    const bool full = i == 0 || step.full;
    EXPECT_NE(run.out.find(full ? "full backup of " : "incremental backup of "), std::string::npos)
        << "step " << i << ": " << run.out;
  }

  const nlohmann::json points = repo.points();
  ASSERT_EQ(points.size(), chain.steps.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::size_t step = points.size() - 1 - i;  // newest first
    const std::string id = points[i]["id"];
    EXPECT_EQ(points[i]["size"].get<std::uint64_t>(), chain.size);
    if (step > 0 && chain.steps[step].full && chain.steps[step].writes.empty()) {
      EXPECT_EQ(points[i]["stored_bytes"].get<std::uint64_t>(), 0u) << "an unchanged disk's chunks are stored already";
    }
    for (const std::string format : {"raw", "vhd", "vhdx"}) {
      const auto out = dir / ("restored-" + std::to_string(step) + "." + format);
      ClientResult restored = repo.restore(id, out, format);
      ASSERT_EQ(restored.status, 0) << "point of step " << step << " as " << format << ": " << restored.err;
      const auto raw = dir / "restored-view.raw";
      ASSERT_TRUE(restored_view(format, out, raw)) << format;
      EXPECT_TRUE(run_command("cmp -s " + quoted(raw) + " " + quoted(views[step])))
          << "point of step " << step << " restored as " << format << " differs from the disk then";
      if (format == "vhdx") {
        // The service's own reader sees the same guest bytes in the restored image.
        const HttpResponse read = service.request(
            "GET", "/vdisk/" + encode_segment(out.string()) + "/content?ranges=0:" + std::to_string(chain.size));
        EXPECT_EQ(read.status(), 200) << read.body.substr(0, 200);
        EXPECT_TRUE(read.body == read_file(views[step])) << "the service reads the restored VHDX otherwise";
      }
      std::filesystem::remove(out);
    }
  }
  ClientResult checked = repo.check();
  EXPECT_EQ(checked.status, 0) << checked.err;
}

INSTANTIATE_TEST_SUITE_P(Chains, RepositoryChain, ::testing::ValuesIn(chains),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vdiskd::testing
