// Images made by qemu-img and written by qemu-io read back exactly as qemu-img converts them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error_codes.h"
#include "platform/portable/vhd/vhd_image.h"
#include "support/temp_dir.h"
#include "platform/portable/vhd/image_reading.h"

namespace vdiskd::testing {
namespace {

struct QemuCase {
  const char* name;
  const char* subformat;
  std::uint64_t size;
  // Run in order, one qemu-io process each. Each is wrapped in single quotes for the shell, so it
  // must not contain one.
  std::vector<std::string> writes;  // qemu-io commands
};
// GoogleTest finds this by argument-dependent lookup and prints the name in place of a byte dump.
void PrintTo(const QemuCase& c, std::ostream* os) { *os << c.name; }

class QemuImages : public ::testing::TestWithParam<QemuCase> {};

TEST_P(QemuImages, ReadLikeQemuConvert) {
  const QemuCase& c = GetParam();
  TempDir dir;
  auto img = dir / "disk.vhd";
  auto raw = dir / "disk.raw";
  // Without force_size=on qemu-img may round the size up to fit a CHS geometry, and sizes such as
  // 5 MiB + 512 would fail the size checks below.
  ASSERT_TRUE(run_command("qemu-img create -q -f vpc -o subformat=" + std::string(c.subformat) +
                          ",force_size=on " + img.string() + " " + std::to_string(c.size)));
  for (const std::string& w : c.writes)
    ASSERT_TRUE(run_command("qemu-io -f vpc -c '" + w + "' " + img.string() + " > /dev/null"));
  ASSERT_TRUE(run_command("qemu-img convert -f vpc -O raw " + img.string() + " " + raw.string()));
  const std::string expected = read_file(raw);
  // Checked before the image is opened, so a wrong size from qemu is not mistaken for a reading
  // error.
  ASSERT_EQ(expected.size(), c.size);

  auto image = open_ok(img);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->virtual_size(), c.size);
  // Matching bytes alone would not show which reader was used; the cast pins it to the VHD one.
  EXPECT_NE(dynamic_cast<const portable::vhd::VhdImage*>(image.get()), nullptr);
  // The std::string makes this compare text; two const char* would compare addresses.
  EXPECT_EQ(image->disk_type(), std::string(c.subformat) == "fixed" ? portable::DiskType::fixed
                                                                     : portable::DiskType::dynamic);
  EXPECT_EQ(image->parent_location(), nullptr);
  // Block-sized, request-sized and odd-sized, unaligned chunks all cross block boundaries.
  for (std::size_t chunk : {std::size_t{2} << 20, std::size_t{16384}, std::size_t{100000 + 3}}) {
    // With 2 MiB blocks, 100003 is the size that puts both sides of a boundary in one read: the
    // one at 2000060 ends at 2100063, past 2097152.
    std::string got = read_all(*image, chunk);
    EXPECT_EQ(first_difference(got, expected), std::string::npos) << "chunk " << chunk;
  }
}

// The last write covers 2096128 to 2098176 and so straddles the 2 MiB boundary at 2097152, while
// the first two each stay within one block.
const std::vector<std::string> some_writes = {"write -P 0x5a 3M 100k", "write -P 0xa5 0 4k",
                                              "write -P 0x3c 2047k 2k"};

INSTANTIATE_TEST_SUITE_P(
    Vhd, QemuImages,
    ::testing::Values(QemuCase{"dynamic_empty", "dynamic", 4 << 20, {}},
                      QemuCase{"dynamic_8M", "dynamic", 8 << 20, some_writes},
                      // Not a whole number of 2 MiB blocks: the last block is cut by the size.
                      QemuCase{"dynamic_partial_last_block", "dynamic", (5 << 20) + 512,
                               {"write -P 0x5a 3M 100k", "write -P 0x11 5242880 512"}},
                      QemuCase{"fixed_4M", "fixed", 4 << 20, some_writes},
                      QemuCase{"fixed_odd", "fixed", (5 << 20) + 1536, {"write -P 0x77 5M 1536"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QemuImages, ReadOutsideTheDiskIsRefused) {
  TempDir dir;
  auto img = dir / "disk.vhd";
  ASSERT_TRUE(run_command("qemu-img create -q -f vpc -o subformat=dynamic,force_size=on " + img.string() + " 4M"));
  auto image = open_ok(img);
  ASSERT_TRUE(image);
  std::vector<std::byte> buf(1024);
  // Half of this range is inside the disk; it is refused as a whole, not shortened.
  EXPECT_EQ(image->read((4 << 20) - 512, buf).error(), platform::portable::Fault::range_outside_disk);
  // Offset plus length wraps to 923 here, so a check on the plain sum would accept it.
  EXPECT_EQ(image->read(~std::uint64_t{0} - 100, buf).error(), platform::portable::Fault::range_outside_disk);
  // Ends exactly at the disk size, which is still in range.
  EXPECT_TRUE(image->read((4 << 20) - 1024, buf).has_value());
}

}  // namespace
}  // namespace vdiskd::testing
