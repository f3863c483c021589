// Differencing VHDs from the fixture writer: the guest view is the parent overlaid with the
// sectors the child holds, the parent is found through the locators and checked by its id.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error_codes.h"
#include "support/temp_dir.h"
#include "support/vhd_writer.h"
#include "platform/portable/vhd/image_reading.h"

namespace vdiskd::testing {
namespace {

using Type = VhdWriter::Type;
constexpr std::uint32_t block = 64 << 10;
constexpr std::uint64_t disk_size = 8 * block + 4096;  // the last block is cut short

std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 512) & 0xFF);
  return s;
}

// A dynamic parent and a child that holds: scattered single sectors of block 0 (bits on both
// sides of byte boundaries), a run across the middle of block 1, all of block 3, an allocated
// block 4 with no sector present, a sector of the short last block; everything else is the
// parent's. Never-written sectors of the child's blocks hold 0xEE in the file.
class DifferencingChain : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_.write(0, pattern(3 * block, 1)).write(5 * block, pattern(block, 2)).write(8 * block, pattern(4096, 3));
    child_.filler(0xEE);
    for (std::uint64_t s : {1, 7, 8, 15, 100, 127}) child_.write(s * 512, pattern(512, 10 + static_cast<int>(s)));
    child_.write(block + 10 * 512, pattern(40 * 512, 20)).write(3 * block, pattern(block, 21)).allocate(4);
    child_.write(8 * block + 1024, pattern(512, 22));
  }
  void save(std::vector<VhdWriter::Locator> locators, const std::string& parent_name = "parent.vhd") {
    auto p = dir_ / parent_name;
    std::filesystem::create_directories(p.parent_path());
    parent_.save(p);
    child_.parent(parent_.id(), std::move(locators)).save(child_path());
  }
  std::filesystem::path child_path() const { return dir_ / "child.vhd"; }
  std::string expected() const { return child_.view_over(parent_.view_over("")); }

  TempDir dir_;
  VhdWriter parent_{Type::dynamic, disk_size, block};
  VhdWriter child_{Type::differencing, disk_size, block};
};

TEST_F(DifferencingChain, ReadsParentOverlaidWithChild) {
  save({{"W2ru", ".\\parent.vhd"}});
  auto image = open_ok(child_path());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->disk_type(), portable::DiskType::differencing);
  EXPECT_EQ(image->block_size(), block);
  for (std::size_t chunk : {std::size_t{16384}, std::size_t{512}, std::size_t{700}, std::size_t{disk_size}}) {
    std::string got = read_all(*image, chunk);
    EXPECT_EQ(first_difference(got, expected()), std::string::npos) << "chunk " << chunk;
  }
  ASSERT_NE(image->parent_location(), nullptr);
  EXPECT_TRUE(image->parent_location()->resolved);
  EXPECT_EQ(image->parent_location()->resolved_path, (dir_ / "parent.vhd").string());
}

struct LocatorCase {
  const char* name;
  std::vector<VhdWriter::Locator> locators;  // "@" stands for the test folder
  const char* parent_at;
  std::uint32_t expected_code;  // 0: opens
};
void PrintTo(const LocatorCase& c, std::ostream* os) { *os << c.name; }

class ParentLocators : public DifferencingChain, public ::testing::WithParamInterface<LocatorCase> {};

TEST_P(ParentLocators, FindTheParentOrSayWhy) {
  const LocatorCase& c = GetParam();
  std::vector<VhdWriter::Locator> locators = c.locators;
  for (auto& l : locators)
    if (auto at = l.path.find('@'); at != std::string::npos) l.path.replace(at, 1, dir_.path().string());
  save(locators, c.parent_at);
  EXPECT_EQ(open_error(child_path()), c.expected_code);
  if (c.expected_code == 0) {
    auto image = open_ok(child_path());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->parent_location()->resolved_path, (dir_ / c.parent_at).string());
    EXPECT_EQ(first_difference(read_all(*image, 16384), expected()), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Vhd, ParentLocators,
    ::testing::Values(
        LocatorCase{"relative_windows_separators", {{"W2ru", ".\\sub\\parent.vhd"}}, "sub/parent.vhd", 0},
        LocatorCase{"non_ascii_name", {{"W2ru", "disques\\p\u00e4rent-\U0001F600.vhd"}},
                    "disques/p\u00e4rent-\U0001F600.vhd", 0},
        LocatorCase{"absolute_only", {{"W2ku", "@/sub/parent.vhd"}}, "sub/parent.vhd", 0},
        // The relative path is tried first, whatever order the entries are stored in.
        LocatorCase{"relative_before_absolute",
                    {{"W2ku", "@/elsewhere/parent.vhd"}, {"W2ru", "parent.vhd"}}, "parent.vhd", 0},
        LocatorCase{"stale_relative_then_absolute",
                    {{"W2ru", "..\\gone\\parent.vhd"}, {"W2ku", "@/sub/parent.vhd"}}, "sub/parent.vhd", 0},
        LocatorCase{"no_candidate_exists",
                    {{"W2ru", "missing.vhd"}, {"W2ku", "@/missing.vhd"}}, "parent.vhd",
                    platform::ERROR_VHD_PARENT_VHD_NOT_FOUND},
        LocatorCase{"no_locator", {}, "parent.vhd", platform::ERROR_VHD_PARENT_VHD_NOT_FOUND},
        // Other platforms' locators are not Windows paths and are not followed.
        LocatorCase{"mac_locator_ignored", {{"MacX", "parent.vhd"}}, "parent.vhd",
                    platform::ERROR_VHD_PARENT_VHD_NOT_FOUND}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DifferencingChain, ParentWithAnotherIdIsRefused) {
  save({{"W2ru", "parent.vhd"}});
  VhdWriter impostor(Type::dynamic, disk_size, block);  // same place, another unique id
  impostor.save(dir_ / "parent.vhd");
  EXPECT_EQ(open_error(child_path()), platform::ERROR_VHD_CHILD_PARENT_ID_MISMATCH);
}

TEST_F(DifferencingChain, DamagedParentIsAnErrorInTheChain) {
  save({{"W2ru", "parent.vhd"}});
  std::string bytes = read_file(dir_ / "parent.vhd");
  bytes[VhdWriter::header_offset + 100] ^= 1;  // its dynamic header checksum no longer matches
  VhdWriter::save_bytes(dir_ / "parent.vhd", bytes);
  EXPECT_EQ(open_error(child_path()), platform::ERROR_VHD_DIFFERENCING_CHAIN_ERROR_IN_PARENT);
}

TEST_F(DifferencingChain, ChildNamingItselfIsACycle) {
  child_.unique_id(parent_.id());
  save({{"W2ru", "child.vhd"}});
  EXPECT_EQ(open_error(child_path()), platform::ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED);
}

TEST_F(DifferencingChain, InformationOnlyLeavesTheParentUnopened) {
  save({{"W2ku", "@/parent.vhd"}, {"W2ru", "gone\\parent.vhd"}});  // the parent is not there
  std::filesystem::remove(dir_ / "parent.vhd");
  auto image = open_ok(child_path(), {.writable = false, .info_only = true});
  ASSERT_TRUE(image);
  const portable::ParentLocation* location = image->parent_location();
  ASSERT_NE(location, nullptr);
  EXPECT_FALSE(location->resolved);
  EXPECT_EQ(location->locator_paths, (std::vector<std::string>{"gone\\parent.vhd", "@/parent.vhd"}));
  EXPECT_EQ(image->virtual_size(), disk_size);

  std::vector<std::byte> buf(512);
  ASSERT_TRUE(image->read(3 * block, buf).has_value());  // held by the child
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 512), pattern(512, 21));
  EXPECT_EQ(image->read(0, buf).error(), platform::portable::Fault::parent_not_opened);  // the parent's sector
  EXPECT_EQ(image->extent_at(6 * block, block).error(), platform::portable::Fault::parent_not_opened);
}

TEST(VhdChain, TwoLevelsOfDifferencing) {
  TempDir dir;
  constexpr std::uint64_t size = 6 << 20;  // default 2 MiB blocks
  VhdWriter base(Type::dynamic, size), middle(Type::differencing, size), top(Type::differencing, size);
  base.write(0, pattern(3 << 20, 1));
  middle.filler(0xEE).parent(base.id(), {{"W2ru", "base.vhd"}}).write(1 << 20, pattern(2 << 20, 2));
  top.filler(0xDD).parent(middle.id(), {{"W2ru", "layers\\middle.vhd"}}).write((2 << 20) - 4096, pattern(8192, 3));
  top.write(5 << 20, pattern(512, 4));
  std::filesystem::create_directories(dir / "layers");
  base.save(dir / "layers/base.vhd");
  middle.save(dir / "layers/middle.vhd");
  top.save(dir / "top.vhd");

  auto image = open_ok(dir / "top.vhd");
  ASSERT_TRUE(image);
  const std::string expected = top.view_over(middle.view_over(base.view_over("")));
  EXPECT_EQ(first_difference(read_all(*image, 16384), expected), std::string::npos);
  EXPECT_EQ(image->parent_location()->resolved_path, (dir / "layers/middle.vhd").string());

  // A missing grandparent is a missing parent, never a missing disk.
  image.reset();
  std::filesystem::remove(dir / "layers/base.vhd");
  EXPECT_EQ(open_error(dir / "top.vhd"), platform::ERROR_VHD_PARENT_VHD_NOT_FOUND);
}

TEST(VhdChain, ParentSmallerThanChildReadsZerosPastItsEnd) {
  TempDir dir;
  VhdWriter parent(Type::dynamic, 2 * block, block), child(Type::differencing, 4 * block, block);
  parent.write(0, pattern(2 * block, 1));
  child.parent(parent.id(), {{"W2ru", "parent.vhd"}}).write(3 * block, pattern(512, 2));
  parent.save(dir / "parent.vhd");
  child.save(dir / "child.vhd");
  auto image = open_ok(dir / "child.vhd");
  ASSERT_TRUE(image);
  EXPECT_EQ(first_difference(read_all(*image, 3 * block), child.view_over(parent.view_over(""))), std::string::npos);
  auto tail = image->extent_at(2 * block, 4 * block);
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->zero);
  EXPECT_EQ(tail->length, block);
}

}  // namespace
}  // namespace vdiskd::testing
