// The change tracker over an opened image, without a handle layer in front: where its random
// bytes come from and what it does when they cannot be had, fingerprints keyed per record so a
// write aimed at an unkeyed hash is still seen, records of the unkeyed kind, and its scan on
// several threads against the same scan on one.

// The implementation in this file, for the unkeyed hash's published default secret.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/error_codes.h"
#include "platform/portable/fault.h"
#include "platform/portable/file/file.h"
#include "platform/portable/tracking/change_tracking.h"
#include "platform/portable/tracking/fingerprint.h"
#include "platform/portable/image.h"
#include "platform/portable/tracking/tracking_record.h"
#include "support/qemu_images.h"
#include "support/temp_dir.h"

namespace vdiskd::testing {
namespace {

namespace pp = vdiskd::platform::portable;
namespace vp = vdiskd::platform;

constexpr std::uint64_t kib = 1024, mib = 1024 * kib;

// A random source that works until its `fail_from`th call and fails from then on.
struct FlakyRandom {
  int fail_from;
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  pp::RandomSource source() const {
    return [fail_from = fail_from, calls = calls](std::span<std::byte> out) {
      if (++*calls >= fail_from) return false;
      return pp::system_random(out);
    };
  }
};

bool leftovers_beside(const std::filesystem::path& disk) {
  for (const auto& e : std::filesystem::directory_iterator(disk.parent_path()))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) return true;
  return false;
}

class TrackerOnImage : public ::testing::Test {
 protected:
  void SetUp() override {
    disk = dir / "disk.vhdx";
    record = disk.string() + ".vdiskd-ct";
    ASSERT_TRUE(make_image(vhdx_kind, disk, "8M"));
    ASSERT_TRUE(guest_write(vhdx_kind, disk, 0x5A, 1 * mib, 64 * kib));
  }
  std::unique_ptr<pp::Image> open() {
    auto image = pp::open_image(disk, {});
    EXPECT_TRUE(image.has_value());
    return image ? std::move(*image) : nullptr;
  }

  TempDir dir;
  std::filesystem::path disk, record;
};

TEST_F(TrackerOnImage, AFailingRandomSourceFailsTheSwitchOnceAndLeavesNoRecord) {
  // Each call that switching on makes, failing in turn: the switch fails after exactly that call.
  int calls_to_succeed = 0;
  for (int fail_from = 1; calls_to_succeed == 0; ++fail_from) {
    SCOPED_TRACE(fail_from);
    ASSERT_LT(fail_from, 10);
    FlakyRandom random{fail_from};
    auto image = open();
    pp::ChangeTracker tracker(disk, *image, random.source());
    auto on = tracker.set_enabled(true);
    if (on) {
      calls_to_succeed = *random.calls;
      break;
    }
    EXPECT_EQ(on.error(), platform::portable::Fault::no_randomness);
    EXPECT_EQ(*random.calls, fail_from);  // asked once, never again
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_FALSE(leftovers_beside(disk));
    auto state = tracker.state();
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE(state->enabled);
  }
  EXPECT_GE(calls_to_succeed, 2);  // a session id and a temporary name at least
}

// A record whose lock another process keeps past the wait: the failure says that lock, not a disk
// in use (the disk's own file is not held at all).
TEST_F(TrackerOnImage, ALockHeldByAnotherPastTheWaitIsATrackingLockFailure) {
  auto image = open();
  pp::ChangeTracker tracker(disk, *image);
  ASSERT_TRUE(tracker.set_enabled(true));
  ASSERT_TRUE(guest_write(vhdx_kind, disk, 0x11, 0, 64 * kib));  // so that the state read must update
  auto held = pp::FileLock::acquire(record.string() + ".lock");  // a descriptor of its own, as another process has
  ASSERT_TRUE(held.has_value());
  auto state = tracker.state();
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(), pp::Fault::tracking_locked);
  EXPECT_EQ(pp::kind_of(state.error()), vdisk::DiskErrorKind::tracking_locked);
}

TEST_F(TrackerOnImage, AFailingRandomSourceFailsTheStateReadThatWouldAddAnId) {
  auto image = open();
  std::string first;
  {
    pp::ChangeTracker tracker(disk, *image);
    ASSERT_TRUE(tracker.set_enabled(true).has_value());
    first = tracker.state()->most_recent_id;
  }
  ASSERT_TRUE(guest_write(vhdx_kind, disk, 0x11, 3 * mib, 4 * kib));
  {
    FlakyRandom random{1};
    auto changed = open();
    pp::ChangeTracker tracker(disk, *changed, random.source());
    auto state = tracker.state();
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error(), platform::portable::Fault::no_randomness);
    EXPECT_EQ(*random.calls, 1);
    EXPECT_FALSE(leftovers_beside(disk));
  }
  auto changed = open();
  pp::ChangeTracker tracker(disk, *changed);
  auto batch = tracker.query(first, 0, 8 * mib);
  ASSERT_TRUE(batch.has_value());  // the record is as it was
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].offset, 3 * mib);
  auto state = tracker.state();
  ASSERT_TRUE(state.has_value());
  EXPECT_NE(state->most_recent_id, first);
}

// Two 64 KiB blocks that differ and yet have the same unkeyed 64-bit XXH3: in the first 1 KiB
// stripe group the hash only adds, and a lane whose low half equals the secret's multiplies to
// zero, so one lane's high half may rise by one where another's falls by one.
std::pair<std::string, std::string> unkeyed_collision() {
  std::string a(64 * kib, '\x5a');
  auto put = [](std::string& block, std::size_t at, std::uint32_t low, std::uint32_t high) {
    const std::uint64_t word = (std::uint64_t{high} << 32) | low;
    for (int i = 0; i < 8; ++i) block[at + i] = static_cast<char>(word >> (8 * i));
  };
  auto secret_low = [](std::size_t at) {
    std::uint32_t low = 0;
    for (int i = 3; i >= 0; --i) low = (low << 8) | XXH3_kSecret[at + i];
    return low;
  };
  std::string b = a;
  put(a, 0, secret_low(0), 0x1000);   // stripe 0, lane 0
  put(a, 64, secret_low(8), 0x1000);  // stripe 1, lane 0: the secret has moved on by 8 bytes
  put(b, 0, secret_low(0), 0x1001);
  put(b, 64, secret_low(8), 0x0fff);
  return {a, b};
}

TEST_F(TrackerOnImage, AWriteAimedAtTheUnkeyedHashIsAChange) {
  const auto [before, after] = unkeyed_collision();
  ASSERT_NE(before, after);
  ASSERT_EQ(XXH3_64bits(before.data(), before.size()), XXH3_64bits(after.data(), after.size()));
  auto write_block = [&](const std::string& bytes) {
    const auto source = dir.write("block", bytes);
    return run_command("qemu-io -f vhdx -c 'write -q -s " + source.string() + " 2M 64k' " + quoted(disk) +
                       " >/dev/null");
  };
  ASSERT_TRUE(write_block(before));
  std::string first;
  {
    auto image = open();
    pp::ChangeTracker tracker(disk, *image);
    ASSERT_TRUE(tracker.set_enabled(true).has_value());
    first = tracker.state()->most_recent_id;
  }
  ASSERT_TRUE(write_block(after));
  auto image = open();
  pp::ChangeTracker tracker(disk, *image);
  auto state = tracker.state();
  ASSERT_TRUE(state.has_value());
  EXPECT_NE(state->most_recent_id, first);
  auto batch = tracker.query(first, 0, 8 * mib);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].offset, 2 * mib);
  EXPECT_EQ((*batch)[0].length, 64 * kib);
}

TEST_F(TrackerOnImage, TwoRecordsFingerprintTheSameContentDifferently) {
  const auto twin = dir / "twin.vhdx";
  std::filesystem::copy_file(disk, twin);
  std::vector<std::vector<pp::Fingerprint>> tables;
  for (const auto& path : {disk, twin}) {
    auto image = pp::open_image(path, {});
    ASSERT_TRUE(image.has_value());
    pp::ChangeTracker tracker(path, **image);
    ASSERT_TRUE(tracker.set_enabled(true).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(pp::tracking_record_path(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);  // the secret is the owner's alone
    auto record = pp::read_tracking_record(path);
    ASSERT_TRUE(record.has_value() && record->has_value());
    auto table = pp::read_fingerprints(**record, (*record)->header.entries.back());
    ASSERT_TRUE(table.has_value());
    tables.push_back(std::move(*table));
  }
  ASSERT_EQ(tables[0].size(), tables[1].size());
  for (std::size_t b = 0; b < tables[0].size(); ++b) EXPECT_NE(tables[0][b], tables[1][b]) << b;
}

// A record as the previous release wrote it: format 1, unkeyed 64-bit fingerprints, checksums
// right, every field sound for this disk.
std::string unkeyed_record(const std::filesystem::path& disk) {
  struct stat st {};
  EXPECT_EQ(::stat(disk.c_str(), &st), 0);
  constexpr std::uint64_t size = 8 * mib, blocks = size / (64 * kib);
  std::string out;
  auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto u64 = [&](std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); };
  std::string table;
  const std::string zeros(64 * kib, '\0');
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint64_t h = XXH3_64bits(zeros.data(), zeros.size());
    table.append(reinterpret_cast<const char*>(&h), 8);
  }
  out = "VDISKDCT";
  u32(1);
  u32(1);
  out.append(16, '\x42');
  u32(64 * kib);
  u32(0);
  u64(2);
  u64(1);
  u64(size);
  u64(static_cast<std::uint64_t>(st.st_size));
  u64(static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  u64(st.st_ino);
  u64(st.st_dev);
  u64(blocks);
  u64(48 + 72 + 8);
  u64(XXH3_64bits(table.data(), table.size()));
  u64(XXH3_64bits(out.data(), out.size()));
  return out + table;
}

TEST_F(TrackerOnImage, AnUnkeyedRecordIsRefusedUntilSwitchedOffAndOn) {
  TempDir unused;
  const auto record_file = unused.write("record", unkeyed_record(disk));
  std::filesystem::copy_file(record_file, record);
  auto image = open();
  pp::ChangeTracker tracker(disk, *image);
  const std::string old_id = "vdiskd:42424242424242424242424242424242:1";
  EXPECT_EQ(tracker.state().error(), platform::portable::Fault::tracking_record_corrupt);
  EXPECT_EQ(tracker.query(old_id, 0, 8 * mib).error(), platform::portable::Fault::tracking_record_corrupt);
  EXPECT_EQ(tracker.set_enabled(true).error(), platform::portable::Fault::tracking_record_corrupt);

  ASSERT_TRUE(tracker.set_enabled(false).has_value());
  ASSERT_TRUE(tracker.set_enabled(true).has_value());
  auto fresh = tracker.state();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(fresh->enabled);
  EXPECT_FALSE(fresh->most_recent_id.starts_with("vdiskd:4242"));
  EXPECT_EQ(tracker.query(old_id, 0, 8 * mib).error(), platform::portable::Fault::tracking_id_unknown);
  auto none = tracker.query(fresh->most_recent_id, 0, 8 * mib);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

vdiskd::vdisk::RangeList differing_blocks(const std::vector<pp::Fingerprint>& a,
                                               const std::vector<pp::Fingerprint>& b, std::uint32_t block,
                                               std::uint64_t size) {
  vdiskd::vdisk::RangeList out;
  for (std::uint64_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    const std::uint64_t start = i * block, end = std::min(size, start + block);
    if (!out.empty() && out.back().offset + out.back().length == start)
      out.back().length += end - start;
    else
      out.push_back({start, end - start});
  }
  return out;
}

TEST(TrackerScan, TablesAndChangedRangesAreThoseOfAScanOnOneThread) {
  constexpr std::uint64_t size = 40 * mib + 3 * 512;  // a short last block
  for (const ImageKind& kind : {vhdx_kind, vhd_kind}) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const auto disk = dir / "disk";
    ASSERT_TRUE(make_image(kind, disk, std::to_string(size)));
    ASSERT_TRUE(guest_write(kind, disk, 0x31, 5 * mib, 3 * mib));
    auto open = [&] { return std::move(pp::open_image(disk, {}).value()); };
    auto one_thread = [&](const pp::TrackingHeader& header) {
      auto image = open();
      return pp::fingerprint_disk(*image, header.block_size, header.key).value();
    };
    auto newest_table = [&] {
      auto record = pp::read_tracking_record(disk).value();
      return std::pair(record->header, pp::read_fingerprints(*record, record->header.entries.back()).value());
    };

    std::string first;
    {
      auto image = open();
      pp::ChangeTracker tracker(disk, *image);
      ASSERT_TRUE(tracker.set_enabled(true).has_value());
      first = tracker.state()->most_recent_id;
    }
    const auto [header, at_first] = newest_table();
    ASSERT_EQ(at_first, one_thread(header));
    struct Write {
      int pattern;
      std::uint64_t at, length;
    };
    for (const Write& w : {Write{0x41, 0, 512}, Write{0x42, 8 * mib - 512, 1024}, Write{0x43, 23 * mib, 2 * mib},
                           Write{0x44, size - 512, 512}})
      ASSERT_TRUE(guest_write(kind, disk, w.pattern, w.at, w.length));
    const std::vector<pp::Fingerprint> now = one_thread(header);

    auto image = open();
    pp::ChangeTracker tracker(disk, *image);
    ASSERT_NE(tracker.state()->most_recent_id, first);
    EXPECT_EQ(newest_table().second, now);
    auto changes = tracker.query(first, 0, size);
    ASSERT_TRUE(changes.has_value());
    const auto expected = differing_blocks(at_first, now, header.block_size, size);
    ASSERT_EQ(expected.size(), 4u);
    ASSERT_EQ(changes->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ((*changes)[i].offset, expected[i].offset);
      EXPECT_EQ((*changes)[i].length, expected[i].length);
    }
  }
}

TEST(TrackerScan, EightStateReadsAtOnceAfterOneWriteAddOneId) {
  TempDir dir;
  const auto disk = dir / "disk.vhdx";
  ASSERT_TRUE(make_image(vhdx_kind, disk, "64M"));
  ASSERT_TRUE(guest_write(vhdx_kind, disk, 0x5A, 0, 64 * mib));
  {
    auto image = pp::open_image(disk, {});
    pp::ChangeTracker tracker(disk, **image);
    ASSERT_TRUE(tracker.set_enabled(true).has_value());
  }
  for (int round = 2; round <= 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(guest_write(vhdx_kind, disk, round, static_cast<std::uint64_t>(round) * mib, 4 * kib));
    constexpr int readers = 8;
    std::vector<std::string> ids(readers);
    std::barrier start(readers);
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i)
      threads.emplace_back([&, i] {
        auto image = pp::open_image(disk, {});
        start.arrive_and_wait();
        if (!image) return;
        pp::ChangeTracker tracker(disk, **image);
        auto state = tracker.state();
        if (state) ids[i] = state->most_recent_id;
      });
    for (auto& t : threads) t.join();
    for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
    EXPECT_TRUE(ids[0].ends_with(":" + std::to_string(round))) << ids[0];
  }
}

}  // namespace
}  // namespace vdiskd::testing
