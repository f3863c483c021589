// A VHD block's sector bitmap: one that lies past the file gives the VirtDisk code for its
// damage, at the read that needs it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/portable/vhd/vhd_damage.h"

namespace vdiskd::testing {
namespace {

using namespace vhd_damage;

class DamagedSectorBitmap : public ::testing::TestWithParam<DamageCase> {};
TEST_P(DamagedSectorBitmap, AnswerTheirCode) { expect_damage_codes(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Vhd, DamagedSectorBitmap, ::testing::Values(
        DamageCase{"differencing_bitmap_past_the_file", Type::differencing,
                   [](std::string& f) { VhdWriter::put32(f, 1536, static_cast<std::uint32_t>(f.size() / 512)); }, 0,
                   ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT}),
    case_name);

}  // namespace
}  // namespace vdiskd::testing
