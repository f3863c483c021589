// The largest disk each format allows opens; a disk above it is a damaged structure, so what
// is sized from the virtual size (the tracker's fingerprint table and read buffer) never grows
// past what the largest real disk needs.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/error_codes.h"
#include "platform/portable/image.h"
#include "platform/portable/portable_support.h"
#include "support/vhd_writer.h"
#include "support/vhdx_writer.h"

namespace vdiskd::testing {
namespace {

namespace pp = vdiskd::platform::portable;
constexpr std::uint64_t gib = 1024 * mib;
constexpr std::uint64_t vhd_limit = 2040 * gib;
constexpr std::uint64_t vhdx_limit = 64 * 1024 * gib;

struct SizeCase {
  const char* name;
  std::function<std::string()> file;
  std::uint64_t size;
  std::uint32_t code;  // 0: opens with that virtual size
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

std::string vhd(std::uint64_t size) { return VhdWriter(VhdWriter::Type::dynamic, size, 2 * mib).bytes(); }
std::string vhdx(std::uint64_t size) { return VhdxWriter(size, 256 * mib).build(); }

class VirtualSizeCap : public ::testing::TestWithParam<SizeCase> {};

TEST_P(VirtualSizeCap, IsTheFormatsLargestDisk) {
  const SizeCase& c = GetParam();
  TempDir dir;
  VhdWriter::save_bytes(dir / "disk", c.file());
  auto image = pp::open_image(dir / "disk", {});
  ASSERT_EQ(image ? 0u : code_of(image.error()), c.code) << std::hex << (image ? 0u : code_of(image.error()));
  if (image) {
    EXPECT_EQ((*image)->virtual_size(), c.size);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, VirtualSizeCap,
    ::testing::Values(SizeCase{"vhd_at_the_limit", [] { return vhd(vhd_limit); }, vhd_limit, 0},
                      SizeCase{"vhd_above_the_limit", [] { return vhd(vhd_limit + 2 * mib); }, 0,
                               vdiskd::platform::ERROR_VHD_INVALID_SIZE},
                      SizeCase{"vhdx_at_the_limit", [] { return vhdx(vhdx_limit); }, vhdx_limit, 0},
                      SizeCase{"vhdx_above_the_limit", [] { return vhdx(vhdx_limit + 256 * mib); }, 0,
                               vdiskd::platform::ERROR_VHD_INVALID_SIZE}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vdiskd::testing
