// A VHDX whose log was not yet replayed: its updates are applied in memory on open, the file
// itself is left as it was; a log with no whole entry has nothing to replay, and one that
// cannot be replayed fails the open.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "platform/error_codes.h"
#include "support/vhdx_writer.h"
#include "vhdx_test_support.h"

namespace vdiskd::testing {
namespace {

constexpr std::uint64_t MiB = 1 << 20;

// Blocks 0 and 2 are known only through BAT updates in the log; the log also zeroes the first
// 8 KiB of block 5's payload.
// Without the log (`logged` false), the same disk with block 5 not zeroed, as it is once a
// writer has put the log's updates in place.
struct DirtyDisk {
  VhdxWriter writer{8 * MiB};
  std::string view = std::string(8 * MiB, '\0');
  explicit DirtyDisk(bool logged = true) {
    for (std::uint64_t b : {0u, 2u, 5u}) {
      std::string data(MiB, static_cast<char>('x' + b));
      writer.full_block(b, data);
      view.replace(b * MiB, MiB, data);
    }
    if (!logged) return;
    writer.log_bat_updates_for({0, 2}).log_zero(writer.block_file_offset(5), 8192);
    view.replace(5 * MiB, 8192, std::string(8192, '\0'));
  }
};

// Where the active sequence starts in the circular log: at its start, in the middle, and so
// close to its end that the first entry's data sector wraps to the log's first sector.
class DirtyLog : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(DirtyLog, IsAppliedInMemoryAndTheFileIsUntouched) {
  TempDir dir;
  DirtyDisk disk;
  disk.writer.log_start_sector(GetParam());
  const auto path = disk.writer.write(dir / "dirty.vhdx");
  const std::string before = read_file(path);
  const auto mtime = std::filesystem::last_write_time(path);

  {
    auto image = open_path(path);
    ASSERT_TRUE(image) << std::hex << image.error();
    auto whole = read_all(**image);
    ASSERT_TRUE(whole) << std::hex << whole.error();
    for (std::uint64_t b = 0; b < 8; ++b)
      EXPECT_TRUE(whole->compare(b * MiB, MiB, disk.view, b * MiB, MiB) == 0) << "block " << b;
  }
  EXPECT_TRUE(read_file(path) == before);
  EXPECT_EQ(std::filesystem::last_write_time(path), mtime);
}

INSTANTIATE_TEST_SUITE_P(LogPositions, DirtyLog, ::testing::Values(0u, 100u, 255u));

// Only the header in force decides about the log: the copy with the higher sequence number.
TEST(LogReplay, TheNewerHeaderDecidesWhetherTheLogIsReplayed) {
  using vhdx_writer_detail::put64;
  struct Case {
    const char* name;
    std::uint64_t clean_copy_sequence;  // header 1 names no log; header 2 (sequence 2) the log
    bool replayed;
  };
  const Case cases[] = {{"dirty copy newer", 1, true}, {"clean copy newer", 5, false}};
  for (const Case& c : cases) {
    DirtyDisk disk;
    std::string bytes = disk.writer.build();
    std::fill_n(bytes.begin() + 64 * 1024 + 48, 16, '\0');
    put64(bytes, 64 * 1024 + 8, c.clean_copy_sequence);
    vhdx_fix_header_checksum(bytes, 0);
    auto image = open_bytes(std::move(bytes));
    ASSERT_TRUE(image) << c.name << std::hex << image.error();
    std::string block(4096, '?');
    ASSERT_TRUE((*image)->read(0, std::as_writable_bytes(std::span(block.data(), block.size()))));
    EXPECT_EQ(block, c.replayed ? disk.view.substr(0, 4096) : std::string(4096, '\0')) << c.name;
  }
}

// A writer reuses log space once the updates there are in place. An image opened before that
// takes the file's own bytes where a logged sector's data now belongs to a later entry.
TEST(LogReplay, LogSpaceReusedAfterTheOpenGivesWayToTheBytesInPlace) {
  TempDir dir;
  DirtyDisk disk;
  const auto path = disk.writer.write(dir / "dirty.vhdx");
  auto image = open_path(path);
  ASSERT_TRUE(image) << std::hex << image.error();

  const std::string in_place = DirtyDisk(false).writer.build();
  std::string later(4096, '\x5A');
  later.replace(0, 4, "data");
  vhdx_writer_detail::put32(later, 4, 0);
  vhdx_writer_detail::put32(later, 4092, 99);
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(VhdxWriter::bat_offset));
    file.write(in_place.data() + VhdxWriter::bat_offset, 4096);
    file.seekp(static_cast<std::streamoff>(VhdxWriter::log_offset + 4096));  // entry 10's data sector
    file.write(later.data(), static_cast<std::streamsize>(later.size()));
  }
  auto whole = read_all(**image);
  ASSERT_TRUE(whole) << std::hex << whole.error();
  for (std::uint64_t b : {0u, 2u})
    EXPECT_TRUE(whole->compare(b * MiB, MiB, disk.view, b * MiB, MiB) == 0) << "block " << b;
}

// What an open makes of a log that is not a whole, sound active sequence: a log with no whole
// entry of the header's log is one a writer announced but had not written (it is at work, or
// stopped): nothing to replay, the file's own bytes are the disk. A whole sequence the file
// cannot back, or one that costs more checksum work than a log can hold, fails the open.
TEST(LogReplay, LogsWithoutASoundActiveSequence) {
  using vhdx_writer_detail::put32;
  using vhdx_writer_detail::put64;
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    bool opens;  // then nothing is replayed
  };
  const Case cases[] = {
      {"entry checksum", [](std::string& f) { f[VhdxWriter::log_offset + 100] ^= 1; }, true},
      {"data sector not yet written", [](std::string& f) { f[VhdxWriter::log_offset + 4096 + 10] ^= 1; }, true},
      {"header names another log",
       [](std::string& f) {
         for (int copy = 0; copy < 2; ++copy) {
           f[(copy == 0 ? 64 : 128) * 1024 + 48] ^= 0x10;
           vhdx_fix_header_checksum(f, copy);
         }
       },
       true},
      {"log wiped", [](std::string& f) { std::fill_n(f.begin() + VhdxWriter::log_offset, MiB, '\0'); }, true},
      {"file shorter than the log knew", [](std::string& f) { f.resize(f.size() - MiB); }, false},
      // Behind the sound entries, every sector heads an entry of this log as long as the whole
      // log: checking each would cost the log's length again and again, on every open.
      {"entries that each claim the whole log",
       [](std::string& f) {
         const VhdxGuid log_guid = vhdx_test_guid(0x4C);
         for (std::uint64_t sector = 8; sector < MiB / 4096; ++sector) {
           const std::size_t at = VhdxWriter::log_offset + sector * 4096;
           f.replace(at, 4, "loge");
           put32(f, at + 8, static_cast<std::uint32_t>(MiB));
           put32(f, at + 12, 0);
           put64(f, at + 16, 100 + sector);
           put32(f, at + 24, 0);
           std::copy(log_guid.begin(), log_guid.end(), f.begin() + static_cast<std::ptrdiff_t>(at + 32));
         }
       },
       false},
  };
  for (const Case& c : cases) {
    DirtyDisk disk;
    std::string bytes = disk.writer.build();
    c.damage(bytes);
    auto image = open_bytes(std::move(bytes));
    if (!c.opens) {
      EXPECT_EQ(image ? 0u : code_of(image.error()), platform::ERROR_VHD_METADATA_READ_FAILURE) << c.name;
      continue;
    }
    if (!image) {
      ADD_FAILURE() << c.name << " fails to open: " << std::hex << image.error();
      continue;
    }
    auto whole = read_all(**image);
    ASSERT_TRUE(whole) << c.name << std::hex << whole.error();
    // In place, blocks 0 and 2 are not present yet and block 5 is not zeroed.
    EXPECT_EQ(whole->substr(0, 3 * MiB), std::string(3 * MiB, '\0')) << c.name;
    EXPECT_EQ(whole->substr(5 * MiB, MiB), std::string(MiB, static_cast<char>('x' + 5))) << c.name;
  }
}

}  // namespace
}  // namespace vdiskd::testing
