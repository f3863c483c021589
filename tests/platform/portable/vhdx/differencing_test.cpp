// Differencing VHDX chains built by the fixture writer: the guest view is the parent overlaid
// with the child, block state by block state.

#include <gtest/gtest.h>

#include <string>

#include "platform/error_codes.h"
#include "platform/portable/vhdx/vhdx_image.h"
#include "support/vhdx_writer.h"
#include "vhdx_test_support.h"

namespace vdiskd::testing {
namespace {

using platform::portable::DiskType;
constexpr std::uint64_t MiB = 1 << 20;
// Eight blocks of 1 MiB, numbered 0 to 7. Base and child use the same size, so a block number
// means the same place in both.
constexpr std::uint64_t disk_size = 8 * MiB;

// Repeats every 251 bytes, which shares no factor with a sector size, so neighbouring sectors
// differ: at 512 bytes, sector 1 starts 10 above the seed, as 512 = 2 * 251 + 10. Data taken from
// the wrong sector therefore shows up, as does data from a block with another seed.
std::string pattern(char seed, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  return s;
}

// A dynamic base disk: blocks 0..5 hold data, 6 is absent, 7 is a 'zero' block.
VhdxWriter base_disk(std::uint32_t sector, const VhdxGuid& id, std::string& view) {
  VhdxWriter w(disk_size, MiB, sector);
  // This is the identity that a child's linkage has to match for the base to be accepted as its
  // parent.
  w.data_write_guid(id);
  // Starting from zeros already gives the expected content of blocks 6 and 7, so the loop fills in
  // just the blocks with data.
  view.assign(disk_size, '\0');
  for (std::uint64_t b = 0; b < 6; ++b) {
    const std::string data = pattern(static_cast<char>('A' + b), MiB);
    w.full_block(b, data);
    view.replace(b * MiB, MiB, data);
  }
  w.zero_block(7);
  return w;
}

// Fills in one linkage and the relative path; tests that need a second linkage or other locator
// paths set those fields themselves.
VhdxWriter::Parent parent_named(const VhdxGuid& linkage, std::string relative) {
  VhdxWriter::Parent p;
  p.linkage = linkage;
  p.relative_path = std::move(relative);
  return p;
}

// A child over `parent_view`: block 0 absent (parent), 1 full, 2 and 4 partly present, 3 'zero',
// 6 absent over an absent parent block. `view` receives the expected guest view.
VhdxWriter child_disk(std::uint32_t sector, const VhdxWriter::Parent& parent, const std::string& parent_view,
                      std::string& view) {
  VhdxWriter w(disk_size, MiB, sector);
  // The fixed identity 0xC1 lets a further disk name this child as its own parent, as the
  // two-level chain does, or lets the child name itself.
  w.parent(parent).data_write_guid(vhdx_test_guid(0xC1));
  // The expected view starts as the parent's, and each block written below replaces its part.
  // Blocks 0, 5, 6 and 7 are not written, so they keep the parent's content.
  view = parent_view;
  const std::string full = pattern('c', MiB);
  w.full_block(1, full);
  view.replace(1 * MiB, MiB, full);
  // 2048 sectors per block at 512 bytes, 256 at 4096.
  const std::uint64_t per_block = MiB / sector;
  // Runs are half-open sector ranges: the first eight sectors, sector 100 alone and the block's
  // last sector. They test both edges of the block and a single sector between parent data.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> runs2 = {{0, 8}, {100, 101}, {per_block - 1, per_block}};
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> runs4 = {{per_block / 2, per_block}};
  for (auto [block, runs] : {std::pair{2u, runs2}, std::pair{4u, runs4}}) {
    // The data spans the whole block, but just the sectors in the runs belong to the child;
    // between them the view must still show the parent.
    const std::string data = pattern(static_cast<char>('p' + block), MiB);
    w.partial_block(block, data, runs);
    // For run {100, 101} of block 2 with 512-byte sectors, this replaces 512 bytes at 2 MiB +
    // 51200 with the same stretch of the block's data.
    for (auto [s0, s1] : runs)
      view.replace(block * MiB + s0 * sector, (s1 - s0) * sector, data.substr(s0 * sector, (s1 - s0) * sector));
  }
  w.zero_block(3);
  view.replace(3 * MiB, MiB, std::string(MiB, '\0'));
  return w;
}

class DifferencingChain : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(DifferencingChain, ChildOverlaysParentBlockByBlock) {
  const std::uint32_t sector = GetParam();
  TempDir dir;
  std::string base_view, child_view;
  // The base has to be built first: base_disk fills base_view, which child_disk then copies as the
  // start of its own view.
  base_disk(sector, vhdx_test_guid(0xB0), base_view).write(dir / "base.vhdx");
  child_disk(sector, parent_named(vhdx_test_guid(0xB0), "base.vhdx"), base_view, child_view).write(dir / "child.vhdx");

  auto image = open_path(dir / "child.vhdx");
  ASSERT_TRUE(image) << std::hex << image.error();
  EXPECT_EQ((*image)->disk_type(), DiskType::differencing);
  const auto* vhdx_image = dynamic_cast<const platform::portable::vhdx::VhdxImage*>(image->get());
  ASSERT_NE(vhdx_image, nullptr);
  EXPECT_EQ(vhdx_image->logical_sector_size(), sector);
  const auto* location = (*image)->parent_location();
  ASSERT_NE(location, nullptr);
  EXPECT_TRUE(location->resolved);
  EXPECT_EQ(location->resolved_path, (dir / "base.vhdx").lexically_normal().string());

  // 512 is smaller than a 4096-byte sector, so reads begin and end inside one; 102403 is odd, so
  // pieces start off sector bounds and straddle blocks; 3 MiB makes one read cross blocks of
  // different states.
  for (std::size_t chunk : {std::size_t{512}, std::size_t{100 * 1024 + 3}, std::size_t{3 * MiB}}) {
    auto whole = read_all(**image, chunk);
    ASSERT_TRUE(whole) << std::hex << whole.error();
    // Comparing block by block names the block that differs and keeps megabytes of data out of the
    // failure message.
    for (std::uint64_t b = 0; b < 8; ++b)
      EXPECT_TRUE(whole->compare(b * MiB, MiB, child_view, b * MiB, MiB) == 0) << "block " << b << " chunk " << chunk;
  }

  // The 'zero' block hides parent data: a zero stretch; the absent block over an absent parent
  // block is zero too; a partly present block is data.
  auto zero = (*image)->extent_at(3 * MiB, MiB);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->zero);
  EXPECT_EQ(zero->length, MiB);
  // The stretch also takes in block 7, absent in the child over a 'zero' block in the base. Two
  // different reasons for reading as zero must join into one stretch of 2 MiB.
  auto absent = (*image)->extent_at(6 * MiB, 2 * MiB);
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->zero);
  EXPECT_EQ(absent->length, 2 * MiB);
  auto partial = (*image)->extent_at(2 * MiB, MiB);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->zero);
}

// The sector size changes what a run covers: {0, 8} is 4 KiB at 512 bytes but 32 KiB at 4096.
INSTANTIATE_TEST_SUITE_P(SectorSizes, DifferencingChain, ::testing::Values(512u, 4096u));

TEST(Differencing, TwoLevelChainWithWindowsRelativePaths) {
  TempDir dir;
  std::filesystem::create_directories(dir / "sub");
  std::string base_view, mid_view;
  base_disk(512, vhdx_test_guid(0xB0), base_view).write(dir / "base.vhdx");
  // The path is taken from the directory of the disk that names it, so "..\\base.vhdx" in
  // sub/mid.vhdx leads to the base one level up. The backslashes have to be understood on the host
  // as well.
  child_disk(512, parent_named(vhdx_test_guid(0xB0), "..\\base.vhdx"), base_view, mid_view).write(dir / "sub/mid.vhdx");
  VhdxWriter top(disk_size, MiB, 512);
  // 0xC1 is the identity child_disk gave to mid.vhdx.
  top.parent(parent_named(vhdx_test_guid(0xC1), ".\\mid.vhdx"));
  const std::string top_block = pattern('t', MiB);
  // Block 5 is absent in the middle disk, so here the top hides the base's data directly, while
  // block 0 has to be fetched through both levels.
  top.full_block(5, top_block);
  top.write(dir / "sub/top.vhdx");
  std::string expected = mid_view;
  expected.replace(5 * MiB, MiB, top_block);

  auto image = open_path(dir / "sub/top.vhdx");
  ASSERT_TRUE(image) << std::hex << image.error();
  auto whole = read_all(**image);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(*whole == expected);
}

TEST(Differencing, LaterLocatorPathsAndSecondLinkageAreUsed) {
  TempDir dir;
  std::string base_view, child_view;
  base_disk(512, vhdx_test_guid(0xB2), base_view).write(dir / "base.vhdx");
  VhdxWriter::Parent p;
  p.linkage = vhdx_test_guid(0x77);  // stale first linkage; the second names the parent
  p.linkage2 = vhdx_test_guid(0xB2);
  // No such directory exists, so the open has to move on to the absolute path.
  p.relative_path = "missing\\base.vhdx";
  // The NUL is appended as a string of length 1, since appending the literal "\0" would add
  // nothing. The resolved path checked below must come out without it.
  p.absolute_win32_path = (dir / "base.vhdx").string() + std::string(1, '\0');  // counted terminator
  child_disk(512, p, base_view, child_view).write(dir / "child.vhdx");
  auto image = open_path(dir / "child.vhdx");
  ASSERT_TRUE(image) << std::hex << image.error();
  ASSERT_NE((*image)->parent_location(), nullptr);
  EXPECT_EQ((*image)->parent_location()->resolved_path, (dir / "base.vhdx").string());
  auto whole = read_all(**image);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(*whole == child_view);
}

TEST(Differencing, ParentFaults) {
  enum class ParentFile { none, sound, junk };
  struct Case {
    const char* name;
    ParentFile parent;
    const char* relative_path;
    VhdxGuid linkage;
    std::uint32_t code;
  };
  // The self-naming child uses 0xC1, its own identity, so its linkage matches and the cycle is
  // what remains to be detected.
  const Case cases[] = {
      {"missing parent", ParentFile::none, "base.vhdx", vhdx_test_guid(0xB0), platform::ERROR_VHD_PARENT_VHD_NOT_FOUND},
      {"wrong linkage", ParentFile::sound, "base.vhdx", vhdx_test_guid(0x42), platform::ERROR_VHD_CHILD_PARENT_ID_MISMATCH},
      {"parent is no disk", ParentFile::junk, "base.vhdx", vhdx_test_guid(0xB0),
       platform::ERROR_VHD_DIFFERENCING_CHAIN_ERROR_IN_PARENT},
      {"child names itself", ParentFile::none, "child.vhdx", vhdx_test_guid(0xC1),
       platform::ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // child_disk replaces parts of the parent view at fixed offsets, so the view must have the
    // full disk size even when no parent is written; on an empty string those calls would throw.
    std::string base_view(disk_size, '\0'), child_view;
    if (c.parent == ParentFile::sound) base_disk(512, vhdx_test_guid(0xB0), base_view).write(dir / "base.vhdx");
    if (c.parent == ParentFile::junk) dir.write("base.vhdx", std::string(2 * MiB, 'j'));
    child_disk(512, parent_named(c.linkage, c.relative_path), base_view, child_view).write(dir / "child.vhdx");
    auto image = open_path(dir / "child.vhdx");
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(code_of(image.error()), c.code) << c.name << std::hex << " got " << image.error();
  }
}

TEST(Differencing, InformationOnlyLeavesParentUnresolved) {
  TempDir dir;
  std::string base_view(disk_size, '\0'), child_view;
  VhdxWriter::Parent p = parent_named(vhdx_test_guid(0xB0), "base.vhdx");
  p.volume_path = "\\\\?\\Volume{26a21bda-a627-11d7-9931-806e6f6e6963}\\base.vhdx";
  p.absolute_win32_path = "C:\\VMs\\base.vhdx";
  child_disk(512, p, base_view, child_view).write(dir / "child.vhdx");  // no parent file at all

  // Without info_only, a child with no parent file fails to open, as the "missing parent" case
  // shows.
  auto image = open_path(dir / "child.vhdx", /*info_only=*/true);
  ASSERT_TRUE(image) << std::hex << image.error();
  const auto* location = (*image)->parent_location();
  ASSERT_NE(location, nullptr);
  EXPECT_FALSE(location->resolved);
  // The paths are listed as stored in the locator, in the order relative, volume, absolute, and
  // without being turned into host paths.
  EXPECT_EQ(location->locator_paths,
            (std::vector<std::string>{p.relative_path, p.volume_path, p.absolute_win32_path}));
  std::string buf(4096, '\0');
  auto out = std::as_writable_bytes(std::span(buf.data(), buf.size()));
  EXPECT_EQ((*image)->read(0, out).error(), platform::portable::Fault::parent_not_opened);  // needs the parent
  ASSERT_TRUE((*image)->read(1 * MiB, out));  // the child's own block
  EXPECT_EQ(buf, child_view.substr(1 * MiB, 4096));
}

}  // namespace
}  // namespace vdiskd::testing
