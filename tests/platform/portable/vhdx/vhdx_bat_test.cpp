// A VHDX's block allocation table: a table that does not fit the file or the disk, entries with
// an impossible state or offset, answer their codes, at the open or at the read that meets them.

#include <gtest/gtest.h>

#include <string>

#include "vhdx_damage.h"

namespace vdiskd::testing {
namespace {

using namespace vhdx_damage;

class DamagedBlockTable : public ::testing::TestWithParam<DamageCase> {};
TEST_P(DamagedBlockTable, AnswersTheExpectedCode) { expect_damage_codes(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Vhdx, DamagedBlockTable, ::testing::Values(
        DamageCase{"truncated_in_bat", [](std::string& f) { f.resize(VhdxWriter::bat_offset + 4096); },
             ERROR_VHD_INVALID_FILE_SIZE},
        DamageCase{"truncated_in_payload", [](std::string& f) { f.resize(f.size() - MiB / 2); }, 0,
             ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
        DamageCase{"bat_region_too_small_for_disk",
             [](std::string& f) { put64(f, items + 8, 1ull << 40); }, ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
        DamageCase{"bat_entry_past_eof", [](std::string& f) { bat_entry(f, 3, (1ull << 40) | 6); }, 0,
             ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
        DamageCase{"bat_entry_in_header_area", [](std::string& f) { bat_entry(f, 3, 6); }, 0,
             ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
        DamageCase{"bat_state_unknown", [](std::string& f) { bat_entry(f, 1, 4); }, 0,
             ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
        DamageCase{"partial_block_without_parent", [](std::string& f) { bat_entry(f, 1, (5 * MiB) | 7); }, 0,
             ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT}),
    case_name);

// A block offset near 2^64 plus the place in a block larger than 1 MiB wraps to the start of
// the file: every place in the block, before or after the wrap, is damage, never file bytes.
TEST(DamagedBat, ABlockOffsetThatWrapsIsDamageEverywhereInTheBlock) {
  VhdxWriter writer(8 * MiB, 2 * MiB);
  writer.full_block(1, std::string(2 * MiB, 'b'));
  std::string bytes = writer.build();
  bat_entry(bytes, 1, (~std::uint64_t{0} << 20) | 6);
  auto image = open_bytes(bytes);
  ASSERT_TRUE(image) << std::hex << image.error();
  for (std::uint64_t in_block : {std::uint64_t{0}, MiB - 512, MiB, MiB + 4096}) {
    std::string out(4096, '?');
    auto r = (*image)->read(2 * MiB + in_block, std::as_writable_bytes(std::span(out.data(), out.size())));
    EXPECT_EQ(r ? 0u : code_of(r.error()), ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT) << in_block << " read " << out.substr(0, 8);
  }
}


}  // namespace
}  // namespace vdiskd::testing
