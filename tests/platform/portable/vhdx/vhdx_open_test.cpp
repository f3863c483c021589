// What a VHDX's open reads: the header in force, the region table, the metadata. Damaged ones
// answer their codes.

#include <gtest/gtest.h>

#include <string>

#include "vhdx_damage.h"

namespace vdiskd::testing {
namespace {

using namespace vhdx_damage;

class DamagedFile : public ::testing::TestWithParam<DamageCase> {};
TEST_P(DamagedFile, AnswersTheExpectedCode) { expect_damage_codes(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Vhdx, DamagedFile, ::testing::Values(
        DamageCase{"truncated_in_headers", [](std::string& f) { f.resize(100 * 1024); }, ERROR_VHD_INVALID_FILE_SIZE},
        DamageCase{"both_header_checksums",
             [](std::string& f) {
               f[header1 + 200] ^= 1;
               f[header2 + 200] ^= 1;
             },
             ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH},
        DamageCase{"newer_header_checksum", [](std::string& f) { f[header2 + 200] ^= 1; }, 0},
        DamageCase{"older_header_signature", [](std::string& f) { f[header1] = 'x'; }, 0},
        DamageCase{"header_version",
             [](std::string& f) {
               for (int copy = 0; copy < 2; ++copy) {
                 put16(f, (copy == 0 ? header1 : header2) + 66, 2);
                 vhdx_fix_header_checksum(f, copy);
               }
             },
             ERROR_VHD_SPARSE_HEADER_UNSUPPORTED_VERSION},
        DamageCase{"log_offset_unaligned",
             [](std::string& f) {
               for (int copy = 0; copy < 2; ++copy) {
                 put64(f, (copy == 0 ? header1 : header2) + 72, MiB + 512);
                 vhdx_fix_header_checksum(f, copy);
               }
             },
             ERROR_VHD_SPARSE_HEADER_CORRUPT},
        DamageCase{"both_region_tables",
             [](std::string& f) {
               f[table1 + 40] ^= 1;
               f[table2 + 40] ^= 1;
             },
             ERROR_VHD_METADATA_READ_FAILURE},
        DamageCase{"first_region_table", [](std::string& f) { f[table1 + 40] ^= 1; }, 0},
        DamageCase{"region_count_absurd",
             [](std::string& f) { both_tables(f, [&](std::size_t t) { put32(f, t + 8, 0xFFFFFFFF); }); },
             ERROR_VHD_METADATA_READ_FAILURE},
        DamageCase{"unknown_required_region",
             [](std::string& f) { both_tables(f, [&](std::size_t t) { f[t + 16] ^= 0x55; }); },
             ERROR_VHD_FORMAT_UNSUPPORTED_VERSION},
        DamageCase{"bat_region_past_eof",
             [](std::string& f) { both_tables(f, [&](std::size_t t) { put64(f, t + 32, 1024 * 1024 * MiB); }); },
             ERROR_VHD_INVALID_FILE_SIZE},
        DamageCase{"metadata_signature", [](std::string& f) { f[VhdxWriter::metadata_offset] = 'X'; },
             ERROR_VHD_METADATA_READ_FAILURE},
        DamageCase{"metadata_item_outside_region",
             [](std::string& f) { put32(f, VhdxWriter::metadata_offset + 32 + 16, static_cast<std::uint32_t>(MiB - 4)); },
             ERROR_VHD_METADATA_READ_FAILURE},
        DamageCase{"block_size_not_power_of_two", [](std::string& f) { put32(f, items, 3 * MiB); },
             ERROR_VHD_INVALID_BLOCK_SIZE},
        DamageCase{"block_size_absurd", [](std::string& f) { put32(f, items, 0xFFFFFFFFu); }, ERROR_VHD_INVALID_BLOCK_SIZE},
        DamageCase{"block_size_zero", [](std::string& f) { put32(f, items, 0); }, ERROR_VHD_INVALID_BLOCK_SIZE},
        DamageCase{"virtual_size_absurd", [](std::string& f) { put64(f, items + 8, 1ull << 63); }, ERROR_VHD_INVALID_SIZE},
        DamageCase{"virtual_size_not_sectors", [](std::string& f) { put64(f, items + 8, 8 * MiB + 100); },
             ERROR_VHD_INVALID_SIZE}),
    case_name);

TEST(DamagedMetadata, UnknownItemsRefuseOnlyWhenRequired) {
  const VhdxGuid unknown = vhdx_test_guid(0xEE);
  for (bool required : {false, true}) {
    VhdxWriter writer(4 * MiB);
    writer.extra_metadata_item(unknown, required);
    auto image = open_bytes(writer.build());
    if (required) {
      ASSERT_FALSE(image);
      EXPECT_EQ(code_of(image.error()), ERROR_VHD_FORMAT_UNSUPPORTED_VERSION);
    } else {
      EXPECT_TRUE(image) << std::hex << image.error();
    }
  }
}


}  // namespace
}  // namespace vdiskd::testing
