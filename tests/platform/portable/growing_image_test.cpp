// A disk in use grows while it is read: a block appended after the open, which the table
// already points at, is read as the data it is, not taken for a table pointing past the end.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/portable/image.h"
#include "platform/portable/portable_support.h"
#include "support/vhd_writer.h"
#include "support/vhdx_writer.h"

namespace vdiskd::testing {
namespace {

namespace pp = vdiskd::platform::portable;

struct GrowthCase {
  const char* name;
  // The file before and after a block is appended at its end (the tables updated in place).
  std::function<std::pair<std::string, std::string>()> files;
  std::uint64_t block_offset;  // guest offset of the appended block
  std::string data;            // what the guest wrote there
};
void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.name; }

const std::string written(4096, 'G');

class GrowingImage : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(GrowingImage, ABlockAppendedAfterTheOpenReadsAsItsData) {
  const GrowthCase& c = GetParam();
  TempDir dir;
  const auto [before, after] = c.files();
  ASSERT_GT(after.size(), before.size());
  const auto path = dir / "live";
  VhdWriter::save_bytes(path, before);
  auto image = pp::open_image(path, pp::OpenOptions{.writable = false, .info_only = true});
  ASSERT_TRUE(image) << std::hex << image.error();

  VhdWriter::save_bytes(path, after);  // the same file, grown
  std::string out(c.data.size(), '?');
  auto r = (*image)->read(c.block_offset, std::as_writable_bytes(std::span(out.data(), out.size())));
  ASSERT_TRUE(r) << std::hex << r.error();
  EXPECT_EQ(out, c.data);
  auto extent = (*image)->extent_at(c.block_offset, c.data.size());
  ASSERT_TRUE(extent) << std::hex << extent.error();
  EXPECT_FALSE(extent->zero);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, GrowingImage,
    ::testing::Values(
        GrowthCase{"vhdx",
                   [] {
                     VhdxWriter w(8 * mib);
                     w.full_block(0, std::string(mib, 'a'));
                     std::string before = w.build();
                     w.full_block(6, written);
                     return std::pair{before, w.build()};
                   },
                   6 * mib, written + std::string(mib - written.size(), '\0')},
        GrowthCase{"vhd",
                   [] {
                     VhdWriter w(VhdWriter::Type::dynamic, 8 * mib, 64 * kib);
                     w.fill(0, 4096, 0x61);
                     std::string before = w.bytes();
                     w.write(6 * mib, written);
                     return std::pair{before, w.bytes()};
                   },
                   6 * mib, written + std::string(64 * kib - written.size(), '\0')},
        GrowthCase{"vhd differencing",
                   [] {
                     VhdWriter w(VhdWriter::Type::differencing, 8 * mib, 64 * kib);
                     w.parent(VhdWriter::Id{}, {}).fill(0, 4096, 0x61);
                     std::string before = w.bytes();
                     w.write(6 * mib, written);
                     return std::pair{before, w.bytes()};
                   },
                   6 * mib, written}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

}  // namespace
}  // namespace vdiskd::testing
