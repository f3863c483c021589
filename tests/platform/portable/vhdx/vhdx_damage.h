#pragma once
// Damaged VHDX files for the suites of each structure (headers, region table and metadata; the
// block allocation table): offsets of the sound image's structures, the edits that keep their
// checksums right, and the check that a damaged image answers its code: never a crash, a hang or
// a huge allocation.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "platform/error_codes.h"
#include "support/vhdx_writer.h"
#include "vhdx_test_support.h"

namespace vdiskd::testing::vhdx_damage {

using namespace vdiskd::platform;  // the codes, for the tables of cases

using vhdx_writer_detail::put16;
using vhdx_writer_detail::put32;
using vhdx_writer_detail::put64;
inline constexpr std::uint64_t MiB = 1 << 20;
inline constexpr std::size_t header1 = 64 * 1024, header2 = 128 * 1024;
inline constexpr std::size_t table1 = 192 * 1024, table2 = 256 * 1024;
inline constexpr std::size_t items = VhdxWriter::metadata_offset + 64 * 1024;  // file parameters first, then the size

inline void both_tables(std::string& f, const std::function<void(std::size_t)>& edit) {
  edit(table1);
  edit(table2);
  vhdx_fix_region_checksum(f, 0);
  vhdx_fix_region_checksum(f, 1);
}

inline void bat_entry(std::string& f, std::uint64_t block, std::uint64_t value) {
  put64(f, VhdxWriter::bat_offset + block * 8, value);
}

struct DamageCase {
  const char* name;
  std::function<void(std::string&)> damage;
  std::uint32_t open_code;  // 0: opens, and then reading the whole disk gives read_code
  std::uint32_t read_code = 0;
  friend void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }
};

// The sound image (8 MiB, blocks 0 and 3 written) damaged, opened from memory and read whole.
inline void expect_damage_codes(const DamageCase& c) {
  VhdxWriter writer(8 * MiB);
  writer.full_block(0, std::string(MiB, 'a')).full_block(3, std::string(MiB, 'b'));
  std::string bytes = writer.build();
  c.damage(bytes);
  auto image = open_bytes(std::move(bytes));
  if (c.open_code != 0) {
    ASSERT_FALSE(image);
    EXPECT_EQ(code_of(image.error()), c.open_code) << std::hex << image.error();
    return;
  }
  ASSERT_TRUE(image) << std::hex << image.error();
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

inline std::string case_name(const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; }

}  // namespace vdiskd::testing::vhdx_damage
