// Restore points kept by vdiskd-backup, against the real service over loopback: every point a
// run leaves is restored byte for byte as qemu-img saw the disk then, also after runs killed
// while saving a delta or while copying; a TARGET that is not the state's gets a full copy;
// verify finds and repairs a damaged TARGET; a disk written while --verify runs is no failure.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "backup_client_harness.h"

namespace vdiskd::testing {
namespace {

using namespace std::chrono_literals;

class RestorePoints : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(disk_.make(dir_)) << "qemu-img or qemu-io failed";
    service_ = std::make_unique<ServiceProcess>(dir_);
    target_ = dir_ / "backup.raw";
  }
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    extra.insert(extra.end(), {service_->url(), disk_.path().string(), target_.string()});
    return extra;
  }
  ClientResult backup(std::vector<std::string> extra = {}, std::vector<std::string> environment = key_environment()) {
    return run_client(dir_, args(std::move(extra)), std::move(environment));
  }
  bool write(int pattern, std::uint64_t offset, std::uint64_t length) {
    return guest_write(vhdx_kind, disk_.path(), pattern, offset, length);
  }
  // The guest view now, kept in a file of its own.
  std::filesystem::path snapshot(const std::string& name) {
    const auto raw = dir_ / name;
    std::filesystem::remove(raw);
    EXPECT_TRUE(convert_to_raw("vhdx", disk_.path(), raw));
    return raw;
  }
  nlohmann::json points() {
    ClientResult listed = run_client(dir_, {"points", "--json", target_.string()}, {});
    EXPECT_EQ(listed.status, 0) << listed.err;
    return nlohmann::json::parse(listed.out);
  }
  // Restores the point and compares it with `expected`; also checks the restore holes holes.
  void expect_restores(const std::string& id, const std::filesystem::path& expected) {
    const auto out = dir_ / "restored.raw";
    ClientResult restored = run_client(dir_, {"restore", target_.string(), "--point", id, out.string()}, {});
    ASSERT_EQ(restored.status, 0) << id << ": " << restored.err;
    EXPECT_TRUE(read_file(out) == read_file(expected)) << "point " << id << " is not the disk as it was";
    EXPECT_LT(allocated_bytes(out), 24 * MiB) << "the restore filled holes";
    std::filesystem::remove(out);
  }

  TempDir dir_;
  QemuDisk disk_{vhdx_kind, "64M"};
  std::unique_ptr<ServiceProcess> service_;
  std::filesystem::path target_;
};

// A full copy and ten incrementals with --keep 10: the ten newest points stay, newest first,
// each restores to the disk as it was, and each delta costs about what the next run changed.
TEST_F(RestorePoints, TenIncrementalsKeepTenPointsEachRestoredExactly) {
  std::vector<std::filesystem::path> views;
  for (int run = 0; run <= 10; ++run) {
    if (run > 0) {
      // Overlapping writes over runs, a write of zeros over data, and a write into a hole.
      ASSERT_TRUE(write(0x50 + run, static_cast<std::uint64_t>(run) * MiB + 512 * run, 1536 * 1024));
      if (run % 3 == 0) {
        ASSERT_TRUE(write(0, 1 * MiB, 256 * 1024));
      }
      if (run % 4 == 0) {
        ASSERT_TRUE(write(0x70 + run, 50 * MiB + run * 4096, 8192));
      }
    }
    ClientResult result = backup({"--keep", "10"});
    ASSERT_EQ(result.status, 0) << "run " << run << ": " << result.err;
    views.push_back(snapshot("view-" + std::to_string(run) + ".raw"));
  }
  EXPECT_TRUE(read_file(target_) == read_file(views.back()));
  const nlohmann::json list = points();
  ASSERT_EQ(list.size(), 10u) << list.dump();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& p = list[i];
    ASSERT_TRUE(p.contains("id") && p.contains("time") && p.contains("changed_bytes") && p.contains("delta_bytes"));
    if (i == 0) {
      EXPECT_EQ(p["delta_bytes"].get<std::uint64_t>(), 0u) << "the newest point is TARGET itself";
    } else {
      // The bytes the newer run replaced (it overwrote some of this one's), a little more for
      // the file system's blocks.
      EXPECT_LE(p["delta_bytes"].get<std::uint64_t>(), list[i - 1]["changed_bytes"].get<std::uint64_t>() + 64 * 1024)
          << p.dump();
      EXPECT_GT(p["delta_bytes"].get<std::uint64_t>(), 0u) << p.dump();
    }
    expect_restores(p["id"].get<std::string>(), views[views.size() - 1 - i]);
  }
  // The oldest point, the first full copy, was dropped with its delta.
  std::size_t deltas = 0;
  for (const auto& entry : std::filesystem::directory_iterator(target_.string() + ".points")) {
    deltas += entry.path().extension() == ".delta";
  }
  EXPECT_EQ(deltas, 9u);

  ClientResult text = run_client(dir_, {"points", target_.string()}, {});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find(list[0]["id"].get<std::string>()), std::string::npos) << text.out;
}

// A run killed halfway through saving a delta, and one killed after its first request's bytes
// are in TARGET: every listed point still restores; the next run finishes the pass.
TEST_F(RestorePoints, RunsKilledMidDeltaAndMidCopyLeaveEveryPointRestorable) {
  std::vector<std::filesystem::path> views;
  for (int run = 0; run < 3; ++run) {
    if (run > 0) {
      ASSERT_TRUE(write(0x60 + run, static_cast<std::uint64_t>(run) * 2 * MiB, 3 * MiB));
    }
    ASSERT_EQ(backup().status, 0);
    views.push_back(snapshot("view-" + std::to_string(run) + ".raw"));
  }
  ASSERT_TRUE(write(0x66, 0, 4 * MiB));
  ASSERT_TRUE(write(0x67, 40 * MiB, 2 * MiB));
  for (const char* moment : {"delta", "copy"}) {
    ClientResult killed = backup({"--chunk", "64K", "--connections", "1"},
                                 {std::string("VDISKD_AUTH_KEY=") + backup_key,
                                  std::string("VDISKD_BACKUP_TEST_KILL=") + moment});
    ASSERT_EQ(killed.signal, SIGKILL) << moment << ": " << killed.out << killed.err;
    const nlohmann::json list = points();
    ASSERT_EQ(list.size(), 3u) << moment << ": " << list.dump();
    for (std::size_t i = 0; i < list.size(); ++i)
      expect_restores(list[i]["id"].get<std::string>(), views[views.size() - 1 - i]);
  }
  ClientResult again = backup();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("finishing the interrupted"), std::string::npos) << again.out;
  views.push_back(snapshot("view-3.raw"));
  EXPECT_TRUE(read_file(target_) == read_file(views.back()));
  const nlohmann::json list = points();
  ASSERT_EQ(list.size(), 4u) << list.dump();
  for (std::size_t i = 0; i < list.size(); ++i)
    expect_restores(list[i]["id"].get<std::string>(), views[views.size() - 1 - i]);
}

// A restore checks every checksum: a damaged byte in a delta, or a changed index, fails it
// with status 3 and leaves no OUT; points that do not need that delta still restore.
TEST_F(RestorePoints, ARestoreRefusesADamagedDelta) {
  ASSERT_EQ(backup().status, 0);
  ASSERT_TRUE(write(0x78, 0, 2 * MiB));
  ASSERT_EQ(backup().status, 0);
  const auto newest = snapshot("view-1.raw");
  const nlohmann::json list = points();
  ASSERT_EQ(list.size(), 2u);
  const auto folder = std::filesystem::path(target_.string() + ".points");
  std::filesystem::path delta, index;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".delta") delta = entry.path();
    if (entry.path().string().ends_with(".delta.json")) index = entry.path();
  }
  ASSERT_FALSE(delta.empty() || index.empty());
  const std::string index_text = read_file(index);
  const auto entries = nlohmann::json::parse(index_text)["ranges"];
  std::uint64_t damaged = 0;
  for (const auto& e : entries) {
    if (!e[2].is_null()) {
      damaged = e[0].get<std::uint64_t>() + 100;
      break;
    }
  }
  // Flipping a bit twice mends it.
  auto flip = [&] {
    int fd = ::open(delta.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(damaged)), 1);
    byte = static_cast<char>(byte ^ 1);
    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(damaged)), 1);
    ::close(fd);
  };
  const auto out = dir_ / "restored.raw";
  const std::vector<std::string> older{"restore", target_.string(), "--point", list[1]["id"].get<std::string>(),
                                       out.string()};
  struct Case {
    const char* what;
    std::function<void()> damage, mend;
    const char* message;
  } cases[] = {
      {"a byte of the delta", flip, flip, "do not match their checksum"},
      {"the index", [&] { dir_.write(std::filesystem::relative(index, dir_.path()).string(), index_text + " "); },
       [&] { dir_.write(std::filesystem::relative(index, dir_.path()).string(), index_text); }, "damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    ClientResult refused = run_client(dir_, older, {});
    EXPECT_EQ(refused.status, 3) << refused.err;
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(out));
    expect_restores(list[0]["id"].get<std::string>(), newest);
    c.mend();
    ClientResult mended = run_client(dir_, older, {});
    EXPECT_EQ(mended.status, 0) << mended.err;
    std::filesystem::remove(out);
  }
}

// A full copy into the TARGET its state describes (--full here, an unknown id alike) keeps the
// earlier points: the image it replaces becomes one whole delta.
TEST_F(RestorePoints, AFullCopyOverTheStatesTargetKeepsItsPoints) {
  ASSERT_EQ(backup().status, 0);
  const auto first = snapshot("view-0.raw");
  ASSERT_TRUE(write(0x79, 30 * MiB, MiB));
  ClientResult full = backup({"--full"});
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_NE(full.out.find("full copy done"), std::string::npos) << full.out;
  const nlohmann::json list = points();
  ASSERT_EQ(list.size(), 2u) << list.dump();
  expect_restores(list[1]["id"].get<std::string>(), first);
  expect_restores(list[0]["id"].get<std::string>(), snapshot("view-1.raw"));
}

// A TARGET that is not the file its state describes gets a full copy, with the reason, and its
// old points are dropped: they were kept against another image.
TEST_F(RestorePoints, ATargetThatIsNotTheStatesGetsAFullCopy) {
  ASSERT_EQ(backup().status, 0);
  std::filesystem::copy_file(target_, dir_ / "older.raw");
  ASSERT_TRUE(write(0x71, 2 * MiB, MiB));
  ASSERT_EQ(backup().status, 0);
  const auto state = nlohmann::json::parse(read_file(target_.string() + ".state"));
  const std::uint64_t sampled = state["target"]["sample"][0][0].get<std::uint64_t>();

  struct Case {
    const char* what;
    std::function<void()> replace;
    const char* reason;
  } cases[] = {
      {"an older copy put in its place",
       [&] { std::filesystem::rename(dir_ / "older.raw", target_); }, "is another file"},
      {"emptied in place to a sparse file of its size",
       [&] {
         const auto size = std::filesystem::file_size(target_);
         std::filesystem::resize_file(target_, 0);
         std::filesystem::resize_file(target_, size);
       },
       "was written by something else"},
      {"one byte changed in place, its time of last write put back",
       [&] {
         struct stat st {};
         ASSERT_EQ(::stat(target_.c_str(), &st), 0);
         int fd = ::open(target_.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         const char byte = 0x5a;
         ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(sampled)), 1);
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       },
       "does not hold what the last run wrote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.replace();
    ClientResult again = backup();
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find(c.reason), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("full copy done"), std::string::npos) << again.out;
    EXPECT_TRUE(read_file(target_) == disk_.view(dir_));
    // Settled again: the next run is an incremental one.
    ClientResult next = backup();
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.out.find("incremental copy done"), std::string::npos) << next.out;
  }
}

// A damaged byte, in data and in a hole: verify names the granule it lies in, --repair copies
// it, and the next run trusts the repaired TARGET.
TEST_F(RestorePoints, VerifyReportsADamagedRangeAndRepairFixesIt) {
  ASSERT_EQ(backup().status, 0);
  ASSERT_TRUE(write(0x72, 6 * MiB, MiB));  // changed since the backup: expected to differ
  const std::vector<std::string> verify{"verify", service_->url(), disk_.path().string(), target_.string()};
  ClientResult clean = run_client(dir_, verify);
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_NE(clean.out.find("matches the disk"), std::string::npos) << clean.out;
  EXPECT_NE(clean.out.find("differ where the disk changed since"), std::string::npos) << clean.out;

  for (std::uint64_t damaged : {std::uint64_t{1 * MiB + 4097}, std::uint64_t{30 * MiB + 10}}) {
    SCOPED_TRACE(damaged);
    int fd = ::open(target_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char byte = 0x7e;
    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(damaged)), 1);
    ::close(fd);
    ClientResult found = run_client(dir_, verify);
    EXPECT_EQ(found.status, 3) << found.out << found.err;
    const std::string range = "\n  " + std::to_string(damaged / 4096 * 4096) + ":4096";
    EXPECT_NE(found.out.find(range), std::string::npos) << found.out;
    EXPECT_EQ(found.out.find(std::to_string(6 * MiB) + ":"), std::string::npos) << "a change was reported as damage";

    std::vector<std::string> repair = verify;
    repair.insert(repair.begin() + 1, "--repair");
    ClientResult repaired = run_client(dir_, repair);
    ASSERT_EQ(repaired.status, 0) << repaired.out << repaired.err;
    EXPECT_NE(repaired.out.find("repaired 4.0 KiB"), std::string::npos) << repaired.out;
    EXPECT_EQ(run_client(dir_, verify).status, 0);
  }
  ClientResult next = backup();
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("incremental copy done"), std::string::npos) << next.out;
  EXPECT_TRUE(read_file(target_) == disk_.view(dir_));
}

// The guest writes between the copy and --verify's second read: the two later reads agree, so
// that is the disk's content, written and counted; the run ends with 0 and the next
// incremental is equal to the disk.
TEST_F(RestorePoints, ADiskWrittenDuringVerifyIsNoFailure) {
  ASSERT_EQ(backup().status, 0);
  ASSERT_TRUE(write(0x73, 8 * MiB, 4 * MiB));
  const auto flag = dir_ / "paused";
  ClientProcess client(dir_, args({"--verify"}),
                       {std::string("VDISKD_AUTH_KEY=") + backup_key, "VDISKD_BACKUP_TEST_PAUSE=" + flag.string()});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(flag) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(std::filesystem::exists(flag)) << "the run did not reach its verify";
  ASSERT_TRUE(write(0x74, 9 * MiB + 512, 64 * 1024));
  ASSERT_TRUE(write(0x75, 20 * MiB, 64 * 1024));  // outside what the run copies
  std::filesystem::remove(flag);
  ClientResult result = client.wait();
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("changed during the run and were copied again"), std::string::npos) << result.out;

  ClientResult next = backup({"--verify"});
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_TRUE(read_file(target_) == disk_.view(dir_));
}

// An image that does not read back what --verify wrote (played by a test fault): the run ends
// with 3, the state stays at the id the image does hold with those ranges pending, every point
// still restores, and the next run copies them first and ends equal.
TEST_F(RestorePoints, AVerifyFailureLeavesTheHeldIdAndPendingRanges) {
  ASSERT_EQ(backup().status, 0);
  const auto first = snapshot("view-0.raw");
  const std::string held = points()[0]["id"].get<std::string>();
  ASSERT_TRUE(write(0x76, 8 * MiB, 4 * MiB));
  const auto flag = dir_ / "paused";
  ClientProcess client(dir_, args({"--verify"}),
                       {std::string("VDISKD_AUTH_KEY=") + backup_key, "VDISKD_BACKUP_TEST_PAUSE=" + flag.string(),
                        "VDISKD_BACKUP_TEST_FAULT=read-back"});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(flag) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(std::filesystem::exists(flag)) << "the run did not reach its verify";
  ASSERT_TRUE(write(0x77, 9 * MiB, 8192));
  std::filesystem::remove(flag);
  ClientResult failed = client.wait();
  ASSERT_EQ(failed.status, 3) << failed.out << failed.err;
  EXPECT_NE(failed.err.find("\n  " + std::to_string(9 * MiB) + ":8192"), std::string::npos) << failed.err;
  const auto state = nlohmann::json::parse(read_file(target_.string() + ".state"));
  EXPECT_EQ(state["id"], held);
  ASSERT_TRUE(state["pending"].is_object()) << state.dump();
  EXPECT_EQ(state["pending"]["ranges"], nlohmann::json::parse("[[" + std::to_string(9 * MiB) + ",8192]]"));
  const nlohmann::json list = points();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  expect_restores(held, first);

  ClientResult next = backup();
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_NE(next.out.find("finishing the interrupted incremental copy"), std::string::npos) << next.out;
  EXPECT_TRUE(read_file(target_) == disk_.view(dir_));
  EXPECT_EQ(points().size(), 3u);
}

}  // namespace
}  // namespace vdiskd::testing
