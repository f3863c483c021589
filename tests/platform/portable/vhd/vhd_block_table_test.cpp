// A VHD's block allocation table: a table that does not fit the file or the disk, and entries
// that point past the file, give the VirtDisk code for their damage.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/portable/vhd/vhd_damage.h"

namespace vdiskd::testing {
namespace {

using namespace vhd_damage;

class DamagedBlockTable : public ::testing::TestWithParam<DamageCase> {};
TEST_P(DamagedBlockTable, AnswerTheirCode) { expect_damage_codes(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Vhd, DamagedBlockTable, ::testing::Values(
        DamageCase{"truncated_inside_the_table", Type::dynamic, [](std::string& f) { f.resize(1536 + 8); },
                   ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
        DamageCase{"truncated_inside_a_block", Type::dynamic, [](std::string& f) { f.resize(f.size() - 4096); },
                   0, ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
        DamageCase{"table_offset_past_the_file", Type::dynamic,
                   [](std::string& f) { patch_header(f, [](std::string& s, std::size_t at) { VhdWriter::put64(s, at + 16, std::uint64_t{1} << 40); }); },
                   ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
        DamageCase{"huge_max_table_entries", Type::dynamic,
                   [](std::string& f) { header_u32(f, VhdWriter::header_max_table_entries, 0xFFFFFFFF); },
                   ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
        DamageCase{"table_smaller_than_the_disk", Type::dynamic,
                   [](std::string& f) { header_u32(f, VhdWriter::header_max_table_entries, 3); },
                   ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
        DamageCase{"block_entry_past_the_file", Type::dynamic,
                   [](std::string& f) { VhdWriter::put32(f, 1536 + 8, 0xFFFFFFF0); }, 0,
                   ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT}),
    case_name);

}  // namespace
}  // namespace vdiskd::testing
