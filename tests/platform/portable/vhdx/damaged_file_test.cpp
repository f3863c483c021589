// Damaged VHDX files answer error codes: never a crash, a hang or a huge allocation.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/error_codes.h"
#include "support/vhdx_writer.h"
#include "vhdx_test_support.h"

namespace vdiskd::testing {
namespace {

using namespace platform;
using vhdx_writer_detail::put16;
using vhdx_writer_detail::put32;
using vhdx_writer_detail::put64;
// Held in 64 bits, so a product such as 1024 * 1024 * MiB gives 2^40 instead of overflowing an
// int.
constexpr std::uint64_t MiB = 1 << 20;
// File offsets of the two header copies; vhdx_fix_header_checksum counts them as copy 0 and copy
// 1. The cases add field offsets to these: 66 is the format version, 72 the log offset.
constexpr std::size_t header1 = 64 * 1024, header2 = 128 * 1024;
// The two region table copies. Each has a 16-byte head with the entry count at 8; then come
// 32-byte entries, so the first entry has its GUID at 16, its file offset at 32 and its length at
// 40.
constexpr std::size_t table1 = 192 * 1024, table2 = 256 * 1024;
// The file parameters take 8 bytes, so the block size is written at items and the virtual disk
// size at items + 8.
constexpr std::size_t items = VhdxWriter::metadata_offset + 64 * 1024;  // file parameters first, then the size

// Makes the same edit in both table copies and then redoes both checksums, so the open gets as far
// as the edited field. With stale checksums, each such case would turn into "both_region_tables".
// The edit receives the table's start, not the field's.
void both_tables(std::string& f, const std::function<void(std::size_t)>& edit) {
  edit(table1);
  edit(table2);
  vhdx_fix_region_checksum(f, 0);
  vhdx_fix_region_checksum(f, 1);
}

// Writes an 8-byte BAT entry: the low three bits are the block state and the bits from 20 up give
// the file offset. (5 * MiB) | 7 is thus state 7 at 5 MiB. The block number serves directly as the
// entry's index, which holds for the low block numbers used here, before the first sector bitmap
// entry. The BAT has no checksum to redo.
void bat_entry(std::string& f, std::uint64_t block, std::uint64_t value) {
  put64(f, VhdxWriter::bat_offset + block * 8, value);
}

// One way to damage a finished file. A nonzero open_code ends the test at the open, so read_code
// counts only when open_code is 0; with both 0, the damage must be tolerated and the data read
// back intact.
struct Case {
  const char* name;
  std::function<void(std::string&)> damage;
  std::uint32_t open_code;  // 0: opens, and then reading the whole disk gives read_code
  std::uint32_t read_code = 0;
  // GoogleTest finds this by argument lookup and prints the case name; otherwise it would dump the
  // bytes of the struct.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class DamagedFile : public ::testing::TestWithParam<Case> {};

TEST_P(DamagedFile, AnswersTheExpectedCode) {
  const Case& c = GetParam();
  VhdxWriter writer(8 * MiB);
  // Blocks 0 and 3 alone have payload, so cases that edit BAT entry 3 redirect a block with data,
  // and those that edit entry 1 touch one that had none.
  writer.full_block(0, std::string(MiB, 'a')).full_block(3, std::string(MiB, 'b'));
  std::string bytes = writer.build();
  c.damage(bytes);
  TempDir dir;
  const auto path = dir.write("damaged.vhdx", bytes);

  auto image = open_path(path);
  if (c.open_code != 0) {
    ASSERT_FALSE(image);
    EXPECT_EQ(code_of(image.error()), c.open_code) << std::hex << image.error();
    return;
  }
  ASSERT_TRUE(image) << std::hex << image.error();
  // Reads the whole disk in half-MiB pieces, so a bad BAT entry is met whichever block it belongs
  // to.
  auto whole = read_all(**image, MiB / 2);
  if (c.read_code == 0) {
    ASSERT_TRUE(whole) << std::hex << whole.error();
    EXPECT_EQ(whole->substr(0, MiB), std::string(MiB, 'a'));
    EXPECT_EQ(whole->substr(3 * MiB, MiB), std::string(MiB, 'b'));
  } else {
    ASSERT_FALSE(whole);
    EXPECT_EQ(code_of(whole.error()), c.read_code) << std::hex << whole.error();
  }
}

// Damage to one copy of a header or region table leaves the other to open from, hence the codes of
// 0; the same damage in both copies is refused. A bad BAT entry does not stop the open: its error
// comes from the read that reaches the block.
INSTANTIATE_TEST_SUITE_P(
    Vhdx, DamagedFile,
    ::testing::Values(
        Case{"truncated_in_headers", [](std::string& f) { f.resize(100 * 1024); }, ERROR_VHD_INVALID_FILE_SIZE},
        Case{"truncated_in_bat", [](std::string& f) { f.resize(VhdxWriter::bat_offset + 4096); },
             ERROR_VHD_INVALID_FILE_SIZE},
        Case{"truncated_in_payload", [](std::string& f) { f.resize(f.size() - MiB / 2); }, 0,
             ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
        Case{"both_header_checksums",
             [](std::string& f) {
               // Byte 200 lies behind the header's last field but under its checksum, so nothing
               // except the checksum can notice the flipped bit.
               f[header1 + 200] ^= 1;
               f[header2 + 200] ^= 1;
             },
             ERROR_VHD_SPARSE_HEADER_CHECKSUM_MISMATCH},
        Case{"newer_header_checksum", [](std::string& f) { f[header2 + 200] ^= 1; }, 0},
        Case{"older_header_signature", [](std::string& f) { f[header1] = 'x'; }, 0},
        Case{"header_version",
             [](std::string& f) {
               // Both copies are changed, since one sound header would be enough to open the file.
               for (int copy = 0; copy < 2; ++copy) {
                 // The format defines version 1. The checksum is redone next, so the version
                 // itself is what gets refused.
                 put16(f, (copy == 0 ? header1 : header2) + 66, 2);
                 vhdx_fix_header_checksum(f, copy);
               }
             },
             ERROR_VHD_SPARSE_HEADER_UNSUPPORTED_VERSION},
        Case{"log_offset_unaligned",
             [](std::string& f) {
               for (int copy = 0; copy < 2; ++copy) {
                 // The log must start on a whole MiB; MiB + 512 is aligned to a sector but not to
                 // that.
                 put64(f, (copy == 0 ? header1 : header2) + 72, MiB + 512);
                 vhdx_fix_header_checksum(f, copy);
               }
             },
             ERROR_VHD_SPARSE_HEADER_CORRUPT},
        Case{"both_region_tables",
             [](std::string& f) {
               // Flips a bit in the first entry's length and leaves the checksum stale, so neither
               // copy can be used.
               f[table1 + 40] ^= 1;
               f[table2 + 40] ^= 1;
             },
             ERROR_VHD_METADATA_READ_FAILURE},
        Case{"first_region_table", [](std::string& f) { f[table1 + 40] ^= 1; }, 0},
        Case{"region_count_absurd",
             [](std::string& f) { both_tables(f, [&](std::size_t t) { put32(f, t + 8, 0xFFFFFFFF); }); },
             ERROR_VHD_METADATA_READ_FAILURE},
        Case{"unknown_required_region",
             [](std::string& f) { both_tables(f, [&](std::size_t t) { f[t + 16] ^= 0x55; }); },
             ERROR_VHD_FORMAT_UNSUPPORTED_VERSION},
        Case{"bat_region_past_eof",
             [](std::string& f) { both_tables(f, [&](std::size_t t) { put64(f, t + 32, 1024 * 1024 * MiB); }); },
             ERROR_VHD_INVALID_FILE_SIZE},
        Case{"bat_region_too_small_for_disk",
             [](std::string& f) { put64(f, items + 8, 1ull << 40); }, ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
        Case{"metadata_signature", [](std::string& f) { f[VhdxWriter::metadata_offset] = 'X'; },
             ERROR_VHD_METADATA_READ_FAILURE},
        Case{"metadata_item_outside_region",
             [](std::string& f) { put32(f, VhdxWriter::metadata_offset + 32 + 16, static_cast<std::uint32_t>(MiB - 4)); },
             ERROR_VHD_METADATA_READ_FAILURE},
        Case{"block_size_not_power_of_two", [](std::string& f) { put32(f, items, 3 * MiB); },
             ERROR_VHD_INVALID_BLOCK_SIZE},
        Case{"block_size_absurd", [](std::string& f) { put32(f, items, 0xFFFFFFFFu); }, ERROR_VHD_INVALID_BLOCK_SIZE},
        Case{"block_size_zero", [](std::string& f) { put32(f, items, 0); }, ERROR_VHD_INVALID_BLOCK_SIZE},
        Case{"virtual_size_absurd", [](std::string& f) { put64(f, items + 8, 1ull << 63); }, ERROR_VHD_INVALID_SIZE},
        Case{"virtual_size_not_sectors", [](std::string& f) { put64(f, items + 8, 8 * MiB + 100); },
             ERROR_VHD_INVALID_SIZE},
        Case{"bat_entry_past_eof", [](std::string& f) { bat_entry(f, 3, (1ull << 40) | 6); }, 0,
             ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
        Case{"bat_entry_in_header_area", [](std::string& f) { bat_entry(f, 3, 6); }, 0,
             ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
        Case{"bat_state_unknown", [](std::string& f) { bat_entry(f, 1, 4); }, 0,
             ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT},
        Case{"partial_block_without_parent", [](std::string& f) { bat_entry(f, 1, (5 * MiB) | 7); }, 0,
             ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT}),
    [](const auto& info) { return std::string(info.param.name); });

// A block offset near 2^64 plus the place in a block larger than 1 MiB wraps to the start of
// the file: every place in the block, before or after the wrap, is damage, never file bytes.
TEST(DamagedBat, ABlockOffsetThatWrapsIsDamageEverywhereInTheBlock) {
  TempDir dir;
  // Blocks of 2 MiB leave room for places more than 1 MiB into a block, which the wrap needs.
  VhdxWriter writer(8 * MiB, 2 * MiB);
  writer.full_block(1, std::string(2 * MiB, 'b'));
  std::string bytes = writer.build();
  // The offset part is 2^64 - 1 MiB and 6 is the state of a fully present block. Adding 1 MiB
  // gives 0, and adding MiB + 4096 gives 4096, both plausible places in the file.
  bat_entry(bytes, 1, (~std::uint64_t{0} << 20) | 6);
  auto image = open_path(dir.write("wrapping.vhdx", bytes));
  ASSERT_TRUE(image) << std::hex << image.error();
  // The places are the block's start, a read with 512 bytes before the wrap and 3584 after it, one
  // landing exactly on file offset 0, and one beyond that.
  for (std::uint64_t in_block : {std::uint64_t{0}, MiB - 512, MiB, MiB + 4096}) {
    std::string out(4096, '?');
    auto r = (*image)->read(2 * MiB + in_block, std::as_writable_bytes(std::span(out.data(), out.size())));
    // A read that succeeds counts as code 0 and so fails the comparison; the message then shows
    // the first bytes it returned.
    EXPECT_EQ(r ? 0u : code_of(r.error()), ERROR_VHD_BLOCK_ALLOCATION_TABLE_CORRUPT) << in_block << " read " << out.substr(0, 8);
  }
}

TEST(DamagedMetadata, UnknownItemsRefuseOnlyWhenRequired) {
  const VhdxGuid unknown = vhdx_test_guid(0xEE);
  // The two files differ in the item's required flag alone, so that flag must decide between
  // opening and refusing.
  for (bool required : {false, true}) {
    TempDir dir;
    VhdxWriter writer(4 * MiB);
    writer.extra_metadata_item(unknown, required);
    auto image = open_path(writer.write(dir / "disk.vhdx"));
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
