// Images made by qemu-img / qemu-io read back exactly as qemu-img converts them to raw.

#include <gtest/gtest.h>

#include <string>

#include "platform/error_codes.h"
#include "platform/portable/vhdx/vhdx_image.h"
#include "support/vhdx_writer.h"
#include "vhdx_test_support.h"

namespace vdiskd::testing {
namespace {

using platform::portable::DiskType;

// One image for qemu-img to create and qemu-io to fill, with what the reader should report about
// it. The options and writes are pasted into a shell command unquoted, so writes carries its own
// -c switches and quotes.
struct QemuCase {
  const char* name;
  const char* options;   // -o for qemu-img create
  const char* size;
  const char* writes;    // qemu-io -c commands
  DiskType type;
  std::uint32_t block_size;  // as the Image reports it (0 for fixed)
  friend void PrintTo(const QemuCase& c, std::ostream* os) { *os << c.name; }
};

class QemuImage : public ::testing::TestWithParam<QemuCase> {};

// The raw file that qemu-img converts from the image is the reference for both size and content,
// so create, write and convert must succeed in that order before the image is opened here.
TEST_P(QemuImage, ReadsLikeQemuConvert) {
  const QemuCase& c = GetParam();
  TempDir dir;
  const auto image_path = dir / "disk.vhdx";
  ASSERT_TRUE(run_command(std::string("qemu-img create -q -f vhdx -o ") + c.options + " " + quoted(image_path) +
                          " " + c.size));
  ASSERT_TRUE(run_command("qemu-io -f vhdx " + std::string(c.writes) + " " + quoted(image_path) + " >/dev/null"));
  ASSERT_TRUE(qemu_raw(image_path, dir / "disk.raw"));
  const std::string expected = read_file(dir / "disk.raw");

  auto image = open_path(image_path);
  ASSERT_TRUE(image) << std::hex << image.error();
  // A pointer cast gives null instead of throwing, so this checks that the file was opened as
  // VHDX.
  EXPECT_NE(dynamic_cast<const platform::portable::vhdx::VhdxImage*>(image->get()), nullptr);
  EXPECT_EQ((*image)->disk_type(), c.type);
  EXPECT_EQ((*image)->block_size(), c.block_size);
  // The size is compared with the raw file, not with c.size, so qemu-img's own handling of an odd
  // request decides.
  EXPECT_EQ((*image)->virtual_size(), expected.size());
  EXPECT_EQ((*image)->parent_location(), nullptr);

  auto whole = read_all(**image);
  ASSERT_TRUE(whole) << std::hex << whole.error();
  EXPECT_TRUE(*whole == expected) << "guest view differs from qemu-img convert";

  // Stretches reported as zero really are zero, and the stretches tile the disk.
  std::uint64_t at = 0;
  // Each request asks for the full disk length from its position and so overruns the end after the
  // first step; the extents must be cut there for the final position to match the size.
  while (at < expected.size()) {
    auto extent = (*image)->extent_at(at, expected.size());
    ASSERT_TRUE(extent);
    // A length of 0 would leave the position unchanged and the loop would not end.
    ASSERT_GT(extent->length, 0u);
    if (extent->zero) {
      // The first non-zero byte from here on must lie at or behind the stretch's end. Zeros inside
      // a data stretch are accepted, since an allocated block may hold them.
      const std::size_t first_data = expected.find_first_not_of('\0', at);
      EXPECT_TRUE(first_data == std::string::npos || first_data >= at + extent->length)
          << "non-zero byte inside a zero stretch at " << at;
    }
    at += extent->length;
  }
  EXPECT_EQ(at, expected.size());
}

// The writes do not overlap and end at 11M, inside the smallest disk that uses them (20M). The one
// at 9M covers blocks 9 and 10 with 1M blocks, but is part of block 1 with 8M and of block 0 with
// 32M.
const char* const data_writes =
    "-c 'write -P 0x5a 3M 100k' -c 'write -P 0xa5 0 512' -c 'write -P 0x33 9M 2M' -c 'write -z 4M 1M'";

// 70M is two 32M blocks plus 6M, so the last block reaches past the disk's end. 13631489 is 13 MiB
// plus one byte, which puts the end just inside a further block. The "empty" case only reads, so
// no data is written.
INSTANTIATE_TEST_SUITE_P(
    Vhdx, QemuImage,
    ::testing::Values(QemuCase{"dynamic_1m", "block_size=1M", "24M", data_writes, DiskType::dynamic, 1u << 20},
                      QemuCase{"dynamic_8m", "block_size=8M", "40M", data_writes, DiskType::dynamic, 8u << 20},
                      QemuCase{"dynamic_32m", "block_size=32M", "70M", data_writes, DiskType::dynamic, 32u << 20},
                      QemuCase{"dynamic_odd_size", "block_size=1M", "13631489", "-c 'write -P 0x11 12M 1M'",
                               DiskType::dynamic, 1u << 20},
                      QemuCase{"fixed", "subformat=fixed,block_size=8M", "20M", data_writes, DiskType::fixed, 0},
                      QemuCase{"empty", "block_size=1M", "8M", "-c 'read 0 512'", DiskType::dynamic, 1u << 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QemuImage, ReadOutsideTheDiskIsRefused) {
  TempDir dir;
  const auto image_path = dir / "disk.vhdx";
  ASSERT_TRUE(run_command("qemu-img create -q -f vhdx " + quoted(image_path) + " 4M"));
  auto image = open_path(image_path);
  ASSERT_TRUE(image);
  std::string buf(1024, 'x');
  auto out = std::as_writable_bytes(std::span(buf.data(), buf.size()));
  // Starts 512 bytes before the end and asks for 1024, so half the range lies outside.
  EXPECT_EQ((*image)->read(4 * 1024 * 1024 - 512, out).error(), platform::portable::Fault::range_outside_disk);
  // The start is 2^64 - 11; adding 1024 wraps to 1013, which would pass a check that simply
  // compares the sum with the disk size.
  EXPECT_EQ((*image)->read(~std::uint64_t{0} - 10, out).error(), platform::portable::Fault::range_outside_disk);
  // The last 1024 bytes end exactly at the disk's end, which is still inside.
  EXPECT_TRUE((*image)->read(4 * 1024 * 1024 - 1024, out));
}

// A 64 TiB disk: the BAT is read only where it is used, and stretches run across it.
TEST(QemuImage, LargestDiskOpensAndReadsAtItsEnd) {
  TempDir dir;
  const auto image_path = dir / "huge.vhdx";
  const std::uint64_t size = 64ull << 40;
  ASSERT_TRUE(run_command("qemu-img create -q -f vhdx " + quoted(image_path) + " 64T"));
  // Fills the last MiB of the disk, so reading it needs a BAT entry at the far end of the table.
  ASSERT_TRUE(run_command("qemu-io -f vhdx -c 'write -P 0x7e " + std::to_string(size - (1 << 20)) + " 1M' " +
                          quoted(image_path) + " >/dev/null"));
  auto image = open_path(image_path);
  ASSERT_TRUE(image) << std::hex << image.error();
  EXPECT_EQ((*image)->virtual_size(), size);
  std::string tail(1 << 20, '\0');
  ASSERT_TRUE((*image)->read(size - tail.size(), std::as_writable_bytes(std::span(tail.data(), tail.size()))));
  EXPECT_EQ(tail, std::string(1 << 20, '\x7e'));
  // Starts at 32 TiB and asks for 64 TiB, twice what is left. The zero stretch ends a whole block
  // before the disk's end, not 1 MiB before it, because the write allocated the block around it.
  auto extent = (*image)->extent_at(size / 2, size);
  ASSERT_TRUE(extent);
  EXPECT_TRUE(extent->zero);
  EXPECT_EQ(extent->length, size / 2 - (*image)->block_size());  // up to the written block
}

// A differencing disk of our fixture writer over a parent that qemu made and wrote.
TEST(QemuImage, ParentOfAWrittenDifferencingChild) {
  TempDir dir;
  const auto parent_path = dir / "parent.vhdx";
  constexpr std::uint64_t MiB = 1 << 20;
  ASSERT_TRUE(run_command("qemu-img create -q -f vhdx -o block_size=1M " + quoted(parent_path) + " 6M"));
  ASSERT_TRUE(run_command("qemu-io -f vhdx -c 'write -P 0x5a 0 3M' -c 'write -P 0x11 5M 512k' " +
                          quoted(parent_path) + " >/dev/null"));
  ASSERT_TRUE(qemu_raw(parent_path, dir / "parent.raw"));
  std::string expected = read_file(dir / "parent.raw");
  // qemu-img chose the parent's identity, so it has to be read from the image before the child can
  // name it.
  VhdxGuid linkage{};
  {
    // The inner scope closes the parent again before the child is built and opens it through its
    // own chain.
    auto parent = open_path(parent_path);
    ASSERT_TRUE(parent);
    const auto id = (*parent)->linkage_id();
    std::copy(id.begin(), id.end(), linkage.begin());
  }
  VhdxWriter child(6 * MiB);
  VhdxWriter::Parent p;
  p.linkage = linkage;
  p.relative_path = "parent.vhdx";
  child.parent(p);
  // Sectors 10 to 19 come from the child, that is 5120 bytes from MiB + 5120; the rest of block 1
  // stays the parent's 0x5a.
  child.partial_block(1, std::string(MiB, 'c'), {{10, 20}});
  // Block 2 was written with 0x5a in the parent, so the zeros must hide real data.
  child.zero_block(2);
  // The parent was not written at block 4. Blocks 0, 3 and 5 are left out of the child and must
  // read as the parent's.
  child.full_block(4, std::string(MiB, 'd'));
  child.write(dir / "child.vhdx");
  expected.replace(MiB + 10 * 512, 10 * 512, std::string(10 * 512, 'c'));
  expected.replace(2 * MiB, MiB, std::string(MiB, '\0'));
  expected.replace(4 * MiB, MiB, std::string(MiB, 'd'));

  auto image = open_path(dir / "child.vhdx");
  ASSERT_TRUE(image) << std::hex << image.error();
  auto whole = read_all(**image);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(*whole == expected);
}

}  // namespace
}  // namespace vdiskd::testing
