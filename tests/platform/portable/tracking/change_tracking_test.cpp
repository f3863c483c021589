// Change tracking of the portable layer on real images: ids for changed content, the changed
// blocks as merged ranges, the bounded history, switching off and on, damaged records and killed
// writers, concurrent readers in threads and processes, and a disk image that is never written.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <barrier>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/portable/portable_support.h"

namespace vdiskd::testing {
namespace {

constexpr std::uint64_t block = 64 * kib;  // the tracking block of disks up to 64 GiB

std::uint64_t sequence_of(const std::string& id) { return std::stoull(id.substr(id.rfind(':') + 1)); }
std::string session_of(const std::string& id) { return id.substr(0, id.rfind(':')); }

// A disk with some data and tracking switched on: `first` is its first id.
class TrackedDisk : public ::testing::TestWithParam<ImageKind> {
 protected:
  void SetUp() override {
    disk = dir / (std::string("disk.") + kind().name);
    record = disk.string() + ".vdiskd-ct";
    ASSERT_TRUE(make_image(kind(), disk, "16M"));
    ASSERT_TRUE(guest_write(kind(), disk, 0x5A, 2 * mib, 256 * kib));
    auto rw = open_disk(api, disk, false);
    ASSERT_EQ(rw.code, vp::ERROR_SUCCESS);
    ASSERT_EQ(set_tracking(rw.handle.get(), true), vp::ERROR_SUCCESS);
    TrackingInfo state = tracking_state(rw.handle.get());
    ASSERT_EQ(state.code, vp::ERROR_SUCCESS);
    ASSERT_TRUE(state.enabled);
    first = state.id;
  }
  const ImageKind& kind() const { return GetParam(); }

  TrackingInfo state() {
    auto opened = open_disk(api, disk, true);
    if (opened.code != 0) return TrackingInfo{opened.code, false, false, {}};
    return tracking_state(opened.handle.get());
  }
  Changes changes(const std::string& id, std::uint64_t offset = 0, std::optional<std::uint64_t> length = {}) {
    auto opened = open_disk(api, disk, true);
    if (opened.code != 0) return Changes{opened.code, {}};
    return query_changes(opened.handle.get(), id, offset, length);
  }
  DWORD set(bool on) {
    auto opened = open_disk(api, disk, false);
    return opened.code != 0 ? opened.code : set_tracking(opened.handle.get(), on);
  }
  void write(int pattern, std::uint64_t offset, std::uint64_t length) {
    ASSERT_TRUE(guest_write(kind(), disk, pattern, offset, length));
  }

  TempDir dir;
  PortableBackend api;
  std::filesystem::path disk, record;
  std::string first;
};

TEST_P(TrackedDisk, ChangedBlocksComeBackAsMergedRangesOverAnySpan) {
  EXPECT_TRUE(first.starts_with("vdiskd:"));
  EXPECT_EQ(sequence_of(first), 1u);
  write(0x11, 1 * mib, 64 * kib);              // exactly one block
  write(0x22, 5 * mib + 4 * kib, 128 * kib);    // three blocks, neither edge aligned
  write(0x33, 8 * mib - 100, 200);              // two blocks around an edge
  write(0x44, 16 * mib - 512, 512);             // the last sector of the disk

  const TrackingInfo now = state();
  ASSERT_EQ(now.code, vp::ERROR_SUCCESS);
  EXPECT_TRUE(now.enabled);
  EXPECT_FALSE(now.newer_changes);
  EXPECT_EQ(session_of(now.id), session_of(first));
  EXPECT_EQ(sequence_of(now.id), 2u);

  const std::vector<Range> expected = {
      {1 * mib, block}, {5 * mib, 3 * block}, {8 * mib - block, 2 * block}, {16 * mib - block, block}};
  const Changes since_first = changes(first);
  ASSERT_EQ(since_first.code, vp::ERROR_SUCCESS);
  EXPECT_EQ(since_first.ranges, expected);
  // Over part of the disk: the ranges that reach into it, cut to it.
  struct Span {
    std::uint64_t offset, length;
    std::vector<Range> ranges;
  };
  const Span spans[] = {
      {0, 5 * mib, {{1 * mib, block}}},
      {5 * mib + block, 3 * mib, {{5 * mib + block, 2 * block}, {8 * mib - block, 2 * block}}},
      {5 * mib, block, {{5 * mib, block}}},
      {16 * mib, 0, {}},
  };
  for (const Span& span : spans) {
    SCOPED_TRACE(span.offset);
    const Changes part = changes(first, span.offset, span.length);
    ASSERT_EQ(part.code, vp::ERROR_SUCCESS);
    EXPECT_EQ(part.ranges, span.ranges);
  }
  EXPECT_EQ(changes(first, 16 * mib, 1).code, vp::ERROR_INVALID_PARAMETER);
  const Changes since_now = changes(now.id);
  EXPECT_EQ(since_now.code, vp::ERROR_SUCCESS);
  EXPECT_TRUE(since_now.ranges.empty());

  // The same bytes written again change the file's identity, not its content: no new id.
  write(0x11, 1 * mib, 64 * kib);
  EXPECT_EQ(state().id, now.id);
}

TEST_P(TrackedDisk, AnUnchangedDiskKeepsItsIdAndHasNoChanges) {
  EXPECT_EQ(state().id, first);
  EXPECT_EQ(state().id, first);
  const Changes none = changes(first);
  EXPECT_EQ(none.code, vp::ERROR_SUCCESS);
  EXPECT_TRUE(none.ranges.empty());
}

TEST_P(TrackedDisk, UnknownIdsAndTrackingOffHaveTheirCodes) {
  const std::string session = session_of(first);
  for (const std::string& id : {std::string("garbage"), std::string(""), session + ":2", session + ":01",
                                session + ":1x", std::string("vdiskd:00000000000000000000000000000000:1")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(changes(id).code, vp::ERROR_VHD_MISSING_CHANGE_TRACKING_INFORMATION);
  }
  ASSERT_EQ(set(false), vp::ERROR_SUCCESS);
  EXPECT_EQ(changes(first).code, vp::ERROR_VHD_CHANGE_TRACKING_DISABLED);
}

// The ranges that may hold data are the disk's own answer, tracking or not; the change id "*"
// gives the same ranges, and only while tracking is on.
TEST_P(TrackedDisk, AllocatedRangesAreTheStarIdsAnswerAndNeedNoTracking) {
  const std::uint64_t size = 16 * mib;
  auto opened = open_disk(api, disk, true);
  ASSERT_EQ(opened.code, vp::ERROR_SUCCESS);
  auto whole = opened.handle->allocated_ranges(0, size);
  ASSERT_TRUE(whole.has_value());
  ASSERT_FALSE(whole->empty());
  const vdisk::VirtualDiskChangeRange first_range = whole->front();
  EXPECT_LE(first_range.offset, 2 * mib);
  EXPECT_GE(first_range.offset + first_range.length, 2 * mib + 256 * kib);  // the data written
  const Changes star = changes("*");
  ASSERT_EQ(star.code, vp::ERROR_SUCCESS);
  ASSERT_EQ(star.ranges.size(), whole->size());
  for (std::size_t i = 0; i < whole->size(); ++i)
    EXPECT_EQ(star.ranges[i], (Range{(*whole)[i].offset, (*whole)[i].length}));

  struct Span {
    std::uint64_t offset, length;
    vdisk::RangeList ranges;
  };
  const Span spans[] = {
      {2 * mib, 4 * kib, {{2 * mib, 4 * kib}}},           // inside the data: cut to the span
      {first_range.offset, 0, {}},                         // an empty span
      {size, 1, {}},                                       // at the end of the disk
      {0, ~std::uint64_t{0}, *whole},                      // past the end: what the disk holds
  };
  for (const Span& span : spans) {
    SCOPED_TRACE(span.offset);
    auto part = opened.handle->allocated_ranges(span.offset, span.length);
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(*part, span.ranges);
  }

  ASSERT_EQ(set(false), vp::ERROR_SUCCESS);
  EXPECT_EQ(changes("*").code, vp::ERROR_VHD_CHANGE_TRACKING_DISABLED);
  auto untracked = open_disk(api, disk, true);
  ASSERT_EQ(untracked.code, vp::ERROR_SUCCESS);
  auto again = untracked.handle->allocated_ranges(0, size);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *whole);
}

TEST_P(TrackedDisk, HistoryDropsTheOldestIdWhenFull) {
  std::vector<std::string> ids = {first};
  for (int i = 1; i <= 16; ++i) {
    write(0x10 + i, static_cast<std::uint64_t>(i) * block, 4 * kib);
    ids.push_back(state().id);
    ASSERT_EQ(sequence_of(ids.back()), static_cast<std::uint64_t>(i + 1));
  }
  EXPECT_EQ(changes(ids[0]).code, vp::ERROR_VHD_MISSING_CHANGE_TRACKING_INFORMATION);
  const Changes since_second = changes(ids[1]);
  ASSERT_EQ(since_second.code, vp::ERROR_SUCCESS);
  EXPECT_EQ(since_second.ranges, (std::vector<Range>{{2 * block, 15 * block}}));
  EXPECT_TRUE(changes(ids.back()).ranges.empty());
}

TEST_P(TrackedDisk, SwitchingOffForgetsEveryIdAlsoAfterSwitchingOnAgain) {
  ASSERT_EQ(set(true), vp::ERROR_SUCCESS);  // on while on changes nothing
  EXPECT_EQ(state().id, first);

  ASSERT_EQ(set(false), vp::ERROR_SUCCESS);
  const TrackingInfo off = state();
  EXPECT_EQ(off.code, vp::ERROR_SUCCESS);
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.id, "");
  EXPECT_FALSE(std::filesystem::exists(record));
  ASSERT_EQ(set(false), vp::ERROR_SUCCESS);  // off while off too

  ASSERT_EQ(set(true), vp::ERROR_SUCCESS);
  const TrackingInfo again = state();
  EXPECT_TRUE(again.enabled);
  EXPECT_NE(session_of(again.id), session_of(first));
  EXPECT_EQ(changes(first).code, vp::ERROR_VHD_MISSING_CHANGE_TRACKING_INFORMATION);
  EXPECT_EQ(changes(again.id).code, vp::ERROR_SUCCESS);
}

TEST_P(TrackedDisk, SwitchingNeedsAHandleOpenedForWriting) {
  ASSERT_EQ(set(false), vp::ERROR_SUCCESS);
  auto ro = open_disk(api, disk, true);
  ASSERT_EQ(ro.code, vp::ERROR_SUCCESS);
  EXPECT_EQ(set_tracking(ro.handle.get(), true), vp::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(std::filesystem::exists(record));
}

// A file write that leaves size and modification time as they were, as a write within the same
// tick of the file system's clock does.
void write_keeping_identity(const std::function<void()>& write, const std::filesystem::path& p) {
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  write();
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST_P(TrackedDisk, AYoungIdentityIsCheckedAgainSoASameTickWriteIsFound) {
  write_keeping_identity([&] { write(0x66, 3 * mib, 4 * kib); }, disk);
  const TrackingInfo now = state();
  EXPECT_EQ(sequence_of(now.id), 2u);
  EXPECT_EQ(changes(first).ranges, (std::vector<Range>{{3 * mib, block}}));
}

TEST_P(TrackedDisk, ASettledIdentityIsTrustedWithoutAScan) {
  // Content older than the file system's clock tick: the state read takes the identity's word,
  // which is what keeps it as cheap as an open.
  ASSERT_EQ(set(false), vp::ERROR_SUCCESS);
  const timespec old_times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, disk.c_str(), old_times, 0), 0);
  ASSERT_EQ(set(true), vp::ERROR_SUCCESS);
  const std::string settled = state().id;
  write_keeping_identity([&] { write(0x67, 3 * mib, 4 * kib); }, disk);
  EXPECT_EQ(state().id, settled);
}

void damage(const std::filesystem::path& p, const std::function<void(std::string&)>& change) {
  std::string bytes = read_file(p);
  change(bytes);
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST_P(TrackedDisk, DamagedRecordsAreCorruptUntilSwitchedOffAndOn) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;
    bool state_sees_it;  // the state of an unchanged disk reads the header only
  };
  const Case cases[] = {
      {"empty", [](std::string& b) { b.clear(); }, true},
      {"truncated header", [](std::string& b) { b.resize(20); }, true},
      {"truncated table", [](std::string& b) { b.resize(b.size() - 8); }, true},
      {"bad magic", [](std::string& b) { b[0] = 'X'; }, true},
      {"header byte flipped", [](std::string& b) { b[20] ^= 1; }, true},
      {"absurd entry count", [](std::string& b) { b[12] = '\xff'; b[13] = '\xff'; }, true},
      {"table byte flipped", [](std::string& b) { b[b.size() - 3] ^= 0x40; }, false},
      {"foreign file", [](std::string& b) { b = std::string(4096, '\x7f'); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(set(false), vp::ERROR_SUCCESS);
    ASSERT_EQ(set(true), vp::ERROR_SUCCESS);
    const std::string id = state().id;
    damage(record, c.change);
    if (c.state_sees_it) {
      EXPECT_EQ(state().code, vp::ERROR_FILE_CORRUPT);
    }
    EXPECT_EQ(changes(id).code, vp::ERROR_FILE_CORRUPT);
    if (c.state_sees_it) {
      EXPECT_EQ(set(true), vp::ERROR_FILE_CORRUPT);  // nothing is built over a damaged record
    }
    ASSERT_EQ(set(false), vp::ERROR_SUCCESS);
    ASSERT_EQ(set(true), vp::ERROR_SUCCESS);
    const TrackingInfo fresh = state();
    EXPECT_EQ(fresh.code, vp::ERROR_SUCCESS);
    EXPECT_NE(session_of(fresh.id), session_of(id));
    EXPECT_TRUE(changes(fresh.id).ranges.empty());
  }
}

// Records whose checksum is right but whose fields are not: each field is checked on its own,
// so a forged record costs no huge allocation and reads no table from outside the file.
TEST_P(TrackedDisk, WellChecksummedRecordsWithImpossibleFieldsAreCorrupt) {
  struct Case {
    const char* name;
    std::size_t at;
    int width;
    std::uint64_t value;
    std::uint32_t entries_after;  // the entry count the forged header claims
  };
  constexpr std::size_t fixed = 48 + 192;  // the fixed fields, then the fingerprint key
  constexpr std::size_t entry = fixed;     // the first (only) entry
  const Case cases[] = {
      {"no entries", 12, 4, 0, 0},
      {"too many entries", 12, 4, 17, 17},
      {"block size zero", 32, 4, 0, 1},
      {"block size not a power of two", 32, 4, 3 * 65536, 1},
      {"next sequence behind the entry", 40, 8, 1, 1},
      {"huge virtual size", entry + 8, 8, std::uint64_t{1} << 62, 1},
      {"block count beyond the size", entry + 48, 8, std::uint64_t{1} << 40, 1},
      {"table inside the header", entry + 56, 8, 0, 1},
      {"table past the end", entry + 56, 8, std::uint64_t{1} << 62, 1},
  };
  const std::string good = read_file(record);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    for (int i = 0; i < c.width; ++i) bytes[c.at + i] = static_cast<char>(c.value >> (8 * i));
    const std::size_t body = fixed + std::size_t{c.entries_after} * 72;
    if (body + 8 <= bytes.size()) {
      const std::uint64_t sum = XXH3_64bits(bytes.data(), body);
      for (int i = 0; i < 8; ++i) bytes[body + i] = static_cast<char>(sum >> (8 * i));
    }
    damage(record, [&](std::string& b) { b = bytes; });
    EXPECT_EQ(state().code, vp::ERROR_FILE_CORRUPT);
    EXPECT_EQ(changes(first).code, vp::ERROR_FILE_CORRUPT);
  }
  damage(record, [&](std::string& b) { b = good; });
  EXPECT_EQ(state().id, first);  // the forging above was all that was wrong
}

TEST_P(TrackedDisk, ARecordReachedThroughALinkIsNotRead) {
  const std::filesystem::path elsewhere = dir / "elsewhere";
  std::filesystem::rename(record, elsewhere);
  std::filesystem::create_symlink(elsewhere, record);
  EXPECT_EQ(state().code, vp::ERROR_FILE_CORRUPT);
  ASSERT_EQ(set(false), vp::ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(elsewhere));  // the link goes, not what it names
  EXPECT_FALSE(std::filesystem::is_symlink(record));
}

TEST_P(TrackedDisk, AKilledWritersLeftoversAreHarmlessAndCleanedUp) {
  // A writer killed before its rename leaves its temporary file; one killed by a torn copy of
  // the record (not ours: the rename never tears) leaves a short record.
  const std::filesystem::path leftover = record.string() + ".tmp-0123456789abcdef";
  std::filesystem::copy_file(record, leftover);
  damage(leftover, [](std::string& b) { b.resize(b.size() / 2); });
  EXPECT_EQ(state().id, first);
  write(0x77, 0, 4 * kib);
  const TrackingInfo next = state();
  EXPECT_EQ(sequence_of(next.id), 2u);
  EXPECT_FALSE(std::filesystem::exists(leftover));  // the next writer cleared it

  std::filesystem::copy_file(record, leftover);
  damage(record, [](std::string& b) { b.resize(b.size() - 100); });
  EXPECT_EQ(state().code, vp::ERROR_FILE_CORRUPT);
  ASSERT_EQ(set(false), vp::ERROR_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  ASSERT_EQ(set(true), vp::ERROR_SUCCESS);
  EXPECT_EQ(state().code, vp::ERROR_SUCCESS);
}

TEST_P(TrackedDisk, ConcurrentStateReadsAfterAChangeAddOneId) {
  write(0x55, 6 * mib, 64 * kib);
  constexpr int readers = 4;
  std::vector<std::string> ids(readers);
  std::barrier start(readers);
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i)
    threads.emplace_back([&, i] {
      PortableBackend own;
      auto opened = open_disk(own, disk, true);
      start.arrive_and_wait();
      if (opened.code == 0) ids[i] = tracking_state(opened.handle.get()).id;
    });
  for (auto& t : threads) t.join();
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(sequence_of(ids[0]), 2u);
  EXPECT_EQ(changes(first).ranges, (std::vector<Range>{{6 * mib, block}}));
}

TEST_P(TrackedDisk, ConcurrentStateReadsInTwoProcessesAddOneId) {
  write(0x56, 7 * mib, 64 * kib);
  int go[2], answer[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(answer), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    PortableBackend own;
    auto opened = open_disk(own, disk, true);
    const std::string id = opened.code == 0 ? tracking_state(opened.handle.get()).id : "";
    ::_exit(::write(answer[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 3);
  }
  ::close(answer[1]);
  auto opened = open_disk(api, disk, true);
  ASSERT_EQ(opened.code, vp::ERROR_SUCCESS);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  const std::string mine = tracking_state(opened.handle.get()).id;

  std::string theirs;
  pollfd pfd{answer[0], POLLIN, 0};
  char buffer[256];
  while (::poll(&pfd, 1, 30'000) == 1) {
    const ssize_t n = ::read(answer[0], buffer, sizeof buffer);
    if (n <= 0) break;
    theirs.append(buffer, static_cast<std::size_t>(n));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(go[0]);
  ::close(go[1]);
  ::close(answer[0]);
  EXPECT_EQ(theirs, mine);
  EXPECT_EQ(sequence_of(mine), 2u);
}

TEST_P(TrackedDisk, TheDiskImageIsNeverWritten) {
  write(0x12, 9 * mib, 8 * kib);
  struct stat before {};
  ASSERT_EQ(::stat(disk.c_str(), &before), 0);
  const std::string bytes = read_file(disk);
  {
    const TrackingInfo now = state();
    EXPECT_EQ(changes(first).ranges.size(), 1u);
    EXPECT_EQ(changes(now.id).ranges.size(), 0u);
    ASSERT_EQ(set(false), vp::ERROR_SUCCESS);
    ASSERT_EQ(set(true), vp::ERROR_SUCCESS);
    auto rw = open_disk(api, disk, false);
    EXPECT_EQ(tracking_state(rw.handle.get()).code, vp::ERROR_SUCCESS);
  }
  struct stat after {};
  ASSERT_EQ(::stat(disk.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(read_file(disk) == bytes);
}

INSTANTIATE_TEST_SUITE_P(Qemu, TrackedDisk, ::testing::Values(vhdx_kind, vhd_kind),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vdiskd::testing
