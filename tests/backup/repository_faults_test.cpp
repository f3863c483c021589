// What a crash, a full disk, damage or a copy does to a repository: a backup killed at every Nth
// write, flush and rename of its chunks and index (the tests' build of the client stops itself
// at that call), runs of backup, forget --prune and restore killed at random moments, injected
// ENOSPC, flipped bytes, missing and truncated files, and a copy with `cp -a` to another file
// system. After each, `check --read-data` passes (or, for damage, names the file and the points
// it affects with status 3), every listed point restores exactly, and the next backup is exact.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <set>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup_client_harness.h"

namespace vdiskd::testing {
namespace {

constexpr std::uint64_t K = 1024;

ClientResult run_faulty(const TempDir& dir, const std::vector<std::string>& args, std::vector<std::string> environment) {
  ClientProcess client(dir, args, std::move(environment), VDISKD_BACKUP_FAULTS_BINARY);
  return client.wait();
}

// A disk, the service, a repository of small chunks (many files per run), and the disk's view at
// the moment of each point.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = dir_ / "disk.vhdx";
    ASSERT_TRUE(make_image(vhdx_kind, disk_, "8M"));
    service_ = std::make_unique<ServiceProcess>(dir_);
    repo_ = std::make_unique<TestRepository>(dir_, std::vector<std::string>{"--chunk-size", "64K"});
    write(1, 0, 1024 * K);
  }

  // A guest write, and the disk's view after it. The bytes change every 4 KiB, so chunks differ
  // (a chunk of one repeated byte would be stored once for the whole disk).
  void write(int pattern, std::uint64_t offset, std::uint64_t length) {
    std::string commands;
    for (std::uint64_t at = 0, i = 0; at < length; at += 4 * K, ++i)
      commands += " -c 'write -q -P " + std::to_string((pattern * 31 + i) % 251 + 1) + " " + std::to_string(offset + at) +
                  " " + std::to_string(std::min(4 * K, length - at)) + "'";
    ASSERT_TRUE(run_command("qemu-io -f vhdx" + commands + " " + quoted(disk_) + " >/dev/null"));
    view_ = dir_ / ("view-" + std::to_string(++views_) + ".raw");
    ASSERT_TRUE(convert_to_raw("vhdx", disk_, view_));
  }

  std::vector<std::string> backup_args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"backup"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {service_->url(), disk_.string(), repo_->path().string()});
    return args;
  }

  // Points that appeared since the last look show the disk as it is now.
  void note_points() {
    for (const auto& p : repo_->points())
      if (!expected_.contains(p["id"])) expected_[p["id"]] = view_;
  }

  ClientResult backup() {
    ClientResult run = repo_->backup(service_->url(), {disk_.string()});
    note_points();
    return run;
  }

  // The repository checks clean and every listed point (or the newest `at_most`) restores to
  // the disk of its moment.
  void expect_whole(const std::string& after, std::size_t at_most = 1000) {
    ClientResult checked = repo_->check();
    ASSERT_EQ(checked.status, 0) << after << ": " << checked.err;
    note_points();
    const nlohmann::json points = repo_->points();
    for (std::size_t i = 0; i < points.size() && i < at_most; ++i) {
      const std::string id = points[i]["id"];
      const auto out = dir_ / "restored.raw";
      std::filesystem::remove(out);
      ClientResult restored = repo_->restore(id, out);
      ASSERT_EQ(restored.status, 0) << after << ": " << restored.err;
      ASSERT_TRUE(run_command("cmp -s " + quoted(out) + " " + quoted(expected_.at(id))))
          << after << ": point " << id << " restores otherwise than the disk was";
    }
  }

  TempDir dir_;
  std::filesystem::path disk_, view_;
  int views_ = 0;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<TestRepository> repo_;
  std::map<std::string, std::filesystem::path> expected_;
};

struct KillCase {
  const char* kind;  // the file operation
  bool incremental;  // killed in an incremental run rather than the first full one
  friend void PrintTo(const KillCase& c, std::ostream* os) { *os << c.kind << (c.incremental ? "_incremental" : "_full"); }
};

class KillAtEveryNthCall : public Faults, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KillAtEveryNthCall, LeavesACheckableRepositoryAndTheNextRunIsExact) {
  const KillCase& c = GetParam();
  if (c.incremental) {
    ASSERT_EQ(backup().status, 0);
    write(2, 100 * K, 300 * K);
    write(3, 700 * K + 5, 4 * K);
  }
  // Each trial starts from the same repository, so call N is the Nth of one whole run (a run
  // after a killed one skips the chunks that one stored).
  const auto base = dir_ / "repo-before";
  ASSERT_TRUE(run_command("cp -a " + quoted(repo_->path()) + " " + quoted(base)));
  const auto points_before = expected_;
  int kills = 0;
  for (int n = 1;; ++n) {
    std::filesystem::remove_all(repo_->path());
    ASSERT_TRUE(run_command("cp -a " + quoted(base) + " " + quoted(repo_->path())));
    expected_ = points_before;
    ClientResult run = run_faulty(dir_, backup_args(), {key_environment()[0], "VDISKD_FAULT=" + std::string(c.kind) + ":" +
                                                                                  std::to_string(n) + ":kill"});
    if (run.signal == 0) {
      ASSERT_EQ(run.status, 0) << "call " << n << ": " << run.err;
      break;
    }
    ASSERT_EQ(run.signal, SIGKILL);
    ++kills;
    expect_whole(std::string("killed at ") + c.kind + " " + std::to_string(n));
    if (HasFatalFailure()) return;
    ASSERT_LT(n, 1000);
  }
  EXPECT_GT(kills, c.incremental ? 5 : 15) << "a run makes many calls of each kind";
  std::printf("%d runs killed at a %s\n", kills, c.kind);
  note_points();
  write(4, 0, 64 * K);
  ASSERT_EQ(backup().status, 0);
  expect_whole("the next run");
}

INSTANTIATE_TEST_SUITE_P(Calls, KillAtEveryNthCall,
                         ::testing::Values(KillCase{"write", false}, KillCase{"fsync", false}, KillCase{"rename", false},
                                           KillCase{"write", true}, KillCase{"fsync", true}, KillCase{"rename", true}),
                         [](const auto& info) {
                           return std::string(info.param.kind) + (info.param.incremental ? "_incremental" : "_full");
                         });

// A full disk: the run fails with the system's reason, the repository stays checkable, the
// next run with space is exact.
TEST_F(Faults, NoSpaceLeftFailsTheRunAndLosesNothing) {
  ASSERT_EQ(backup().status, 0);
  // Each run has at least four chunks to store: the disk fills at its first, second or fourth
  // write, or at a flush.
  for (const std::string fault : {"write:1", "write:2", "write:4", "fsync:2"}) {
    write(10 + static_cast<int>(fault.size()), fault.back() * 64 * K, 300 * K);
    ClientResult full = run_faulty(dir_, backup_args(), {key_environment()[0], "VDISKD_FAULT=" + fault + ":enospc"});
    EXPECT_EQ(full.status, 1) << fault << ": " << full.err << full.out;
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
    expect_whole("ENOSPC at " + fault);
    if (HasFatalFailure()) return;
  }
  ASSERT_EQ(backup().status, 0);
  expect_whole("the run with space");
}

// Runs killed at random moments: a backup, a forget --prune, a restore. Each trial is checked at
// once; a restore killed leaves no OUT, or a whole one.
struct RandomCase {
  const char* command;
  friend void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.command; }
};

class RandomKills : public Faults, public ::testing::WithParamInterface<RandomCase> {};

TEST_P(RandomKills, LeaveEveryPointRestorable) {
  const std::string command = GetParam().command;
  constexpr int trials = 35;
  std::mt19937 random(20270105u + static_cast<unsigned>(command.size()));
  ASSERT_EQ(backup().status, 0);
  write(5, 2 * 1024 * K, 2 * 1024 * K);
  ASSERT_EQ(backup().status, 0);

  auto args_of = [&](int trial) -> std::vector<std::string> {
    if (command == "backup") return backup_args(trial % 5 == 4 ? std::vector<std::string>{"--full"} : std::vector<std::string>{});
    if (command == "forget") return {"forget", "--keep-last", "2", "--prune", repo_->path().string()};
    return {"restore", repo_->path().string(), repo_->points()[trial % 2]["id"], (dir_ / "out.raw").string()};
  };
  // How long one whole run takes, to pick moments inside it.
  const auto started = std::chrono::steady_clock::now();
  ClientResult timed = run_client(dir_, args_of(0));
  ASSERT_EQ(timed.status, 0) << timed.err;
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  note_points();
  std::filesystem::remove(dir_ / "out.raw");

  for (int trial = 1; trial <= trials; ++trial) {
    if (command != "restore") {
      write(20 + trial % 50, (trial * 397 % 120) * 64 * K, 96 * K + static_cast<std::uint64_t>(trial));
      if (command == "forget") {
        ASSERT_EQ(backup().status, 0);  // a point more for forget to drop
      }
    }
    std::string restored_id;
    std::vector<std::string> args = args_of(trial);
    if (command == "restore") restored_id = args[2];
    {
      ClientProcess run(dir_, args, key_environment());
      std::this_thread::sleep_for(std::chrono::microseconds(random() % (whole.count() * 5 / 4 + 1)));
      run.kill();
      run.wait();
    }
    note_points();
    if (command == "restore") {
      const auto out = dir_ / "out.raw";
      if (std::filesystem::exists(out)) {
        ASSERT_TRUE(run_command("cmp -s " + quoted(out) + " " + quoted(expected_.at(restored_id))))
            << "trial " << trial << ": a killed restore left a wrong OUT";
        std::filesystem::remove(out);
      }
    }
    // Every fifth trial restores every point; the others the newest two.
    expect_whole(command + " killed, trial " + std::to_string(trial), trial % 5 == 0 ? 1000 : 2);
    if (HasFatalFailure()) return;
  }
  if (command != "restore") {
    write(7, 0, 4 * K);
    ASSERT_EQ(backup().status, 0);
  }
  expect_whole("the next run");
}

INSTANTIATE_TEST_SUITE_P(Commands, RandomKills,
                         ::testing::Values(RandomCase{"backup"}, RandomCase{"forget"}, RandomCase{"restore"}),
                         [](const auto& info) { return std::string(info.param.command); });

// Damage: check --read-data and a restore of an affected point exit 3 naming the file; a point
// the damage does not touch still restores; check without --read-data sees what is missing.
struct DamageCase {
  const char* name;
  bool index;          // the newest point's index rather than a chunk only the oldest point names
  const char* damage;  // flip, remove, truncate
  bool names_only;     // check without --read-data finds it too
  friend void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }
};

class Damage : public Faults, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(Damage, IsFoundNamedAndNeverRestoredAsGood) {
  const DamageCase& c = GetParam();
  ASSERT_EQ(backup().status, 0);
  const nlohmann::json first = repo_->points();
  write(9, 0, 64 * K);  // the first chunk differs between the points
  ASSERT_EQ(backup().status, 0);
  const nlohmann::json points = repo_->points();
  const std::string newest = points[0]["id"], oldest = points[1]["id"];

  std::filesystem::path file;
  std::string affected, untouched;
  if (c.index) {
    file = repo_->index_file(newest);
    affected = newest;
    untouched = oldest;
  } else {
    // The chunk of the first 64 KiB as the oldest point has it.
    const std::string index = read_file(repo_->index_file(oldest));
    const auto at = index.find("\"chunks\":[\"") + 11;
    const std::string name = index.substr(at, 64);
    file = repo_->path() / "chunks" / name.substr(0, 2) / name.substr(2, 2) / name;
    affected = oldest;
    untouched = newest;
  }
  ASSERT_TRUE(std::filesystem::exists(file));
  const std::string damage = c.damage;
  if (damage == "flip") {
    std::string bytes = read_file(file);
    bytes[bytes.size() / 2] ^= 0x20;
    dir_.write(std::filesystem::relative(file, dir_.path()).string(), bytes);
  } else if (damage == "remove") {
    std::filesystem::remove(file);
  } else {
    std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
  }

  ClientResult checked = repo_->check(true);
  EXPECT_EQ(checked.status, 3) << checked.err;
  EXPECT_NE(checked.err.find(file.string()), std::string::npos) << checked.err;
  EXPECT_NE(checked.err.find(affected), std::string::npos) << checked.err;
  EXPECT_EQ(checked.err.find(untouched), std::string::npos) << "only the affected point is named: " << checked.err;
  const auto summary = nlohmann::json::parse(checked.out);
  EXPECT_EQ(summary["affected_points"], nlohmann::json::array({affected}));
  EXPECT_EQ(repo_->check(false).status, c.names_only ? 3 : 0);

  const auto out = dir_ / "restored.raw";
  ClientResult refused = repo_->restore(affected, out);
  EXPECT_EQ(refused.status, c.index && damage == "remove" ? 1 : 3) << refused.err;
  EXPECT_NE(refused.err.find(c.index && damage == "remove" ? affected : file.string()), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(out));
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << "a failed restore leaves its temporary";
  ClientResult other = repo_->restore(untouched, out);
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_TRUE(run_command("cmp -s " + quoted(out) + " " + quoted(expected_.at(untouched))));
  (void)first;
}

INSTANTIATE_TEST_SUITE_P(Files, Damage,
                         ::testing::Values(DamageCase{"flipped_chunk_byte", false, "flip", false},
                                           DamageCase{"missing_chunk", false, "remove", true},
                                           DamageCase{"truncated_chunk", false, "truncate", false},
                                           DamageCase{"flipped_index_byte", true, "flip", true},
                                           DamageCase{"truncated_index", true, "truncate", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An incremental builds a chunk its changes cover whole from the changes alone: the base chunk
// is not read, so one that is gone (check --read-data names it) does not stop the run.
TEST_F(Faults, AnIncrementalNeedsNoBaseChunkItsChangesCoverWhole) {
  ASSERT_EQ(backup().status, 0);
  const std::string index = read_file(repo_->index_file(repo_->points()[0]["id"]));
  const auto at = index.find("\"chunks\":[\"") + 11;
  const std::string name = index.substr(at, 64);
  ASSERT_TRUE(std::filesystem::remove(repo_->path() / "chunks" / name.substr(0, 2) / name.substr(2, 2) / name));
  write(9, 0, 64 * K);
  ClientResult run = backup();
  ASSERT_EQ(run.status, 0) << run.err;
  const auto out = dir_ / "restored.raw";
  ClientResult restored = repo_->restore(repo_->points()[0]["id"], out);
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_TRUE(run_command("cmp -s " + quoted(out) + " " + quoted(view_)));
}

// A copy with `cp -a`, to another file system where there is one (/dev/shm), restores every
// point, checks clean, and takes the next incremental backup.
TEST_F(Faults, ACopiedRepositoryWorksAsTheOriginal) {
  ASSERT_EQ(backup().status, 0);
  write(6, 3 * 1024 * K, 100 * K);
  ASSERT_EQ(backup().status, 0);
  // A folder on another file system, removed at the end.
  struct Elsewhere {
    std::filesystem::path path;
    Elsewhere(const std::filesystem::path& base) {
      std::string pattern = (base / "vdiskd-test-copy-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      path = pattern;
    }
    ~Elsewhere() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } elsewhere(std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm") : dir_.path());
  const auto copy = elsewhere.path / "copied repo";
  ASSERT_TRUE(run_command("cp -a " + quoted(repo_->path()) + " " + quoted(copy)));
  std::filesystem::remove_all(repo_->path());
  repo_->use_path(copy);
  expect_whole("after the copy");
  write(8, 5 * 1024 * K, 10 * K);
  ClientResult next = backup();
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("incremental backup of "), std::string::npos) << next.out;
  expect_whole("a backup into the copy");
}

// forget keeps what the policy names, per disk: the newest N, and the newest of each of the last
// days, weeks and months; --prune then removes exactly the chunks no point names.
TEST_F(Faults, ForgetKeepsThePolicysPointsAndPruneOnlyTheirChunks) {
  constexpr std::int64_t day = 86400;
  const std::int64_t start = 1798761600;  // 2027-01-01, a Friday
  // Two points a day for 20 days, each after a write of its own.
  std::map<std::int64_t, std::string> by_time;
  for (int i = 0; i < 40; ++i) {
    write(30 + i % 40, static_cast<std::uint64_t>(i) * 128 * K, 64 * K);
    const std::int64_t time = start + (i / 2) * day + (i % 2) * 3600;
    ClientResult run = run_faulty(dir_, backup_args(), {key_environment()[0], "VDISKD_FAKE_TIME=" + std::to_string(time)});
    ASSERT_EQ(run.status, 0) << run.err;
    note_points();
  }
  const auto chunks_before = repo_->files("chunks").size();
  ClientResult forgot = repo_->command({"forget", "--keep-last", "3", "--keep-daily", "5", "--keep-weekly", "2", "--keep-monthly", "1", "--prune"});
  ASSERT_EQ(forgot.status, 0) << forgot.err;
  std::set<std::string> kept_times;
  for (const auto& p : repo_->points()) kept_times.insert(p["time"].get<std::string>());
  // The newest 3 (days 19 and 18), the newest of days 15-19, of the weeks of days 19 and 16..., of January.
  const std::set<std::string> expected{"2027-01-20T01:00:00Z", "2027-01-20T00:00:00Z", "2027-01-19T01:00:00Z",
                                       "2027-01-18T01:00:00Z", "2027-01-17T01:00:00Z", "2027-01-16T01:00:00Z"};
  EXPECT_EQ(kept_times, expected) << forgot.out;
  EXPECT_LT(repo_->files("chunks").size(), chunks_before);
  expect_whole("after forget --prune");
  // Nothing more to prune: the same chunks remain.
  const auto chunks_after = repo_->files("chunks").size();
  ASSERT_EQ(repo_->command({"forget", "--keep-last", "100", "--prune"}).status, 0);
  EXPECT_EQ(repo_->files("chunks").size(), chunks_after);
}

// A prune refuses to run past an index it cannot read: that index may name chunks still needed.
TEST_F(Faults, PruneRefusesWhileAnIndexIsDamaged) {
  ASSERT_EQ(backup().status, 0);
  write(2, 0, 64 * K);
  ASSERT_EQ(backup().status, 0);
  const nlohmann::json points = repo_->points();
  const auto index = repo_->index_file(points[1]["id"]);
  std::string bytes = read_file(index);
  bytes[10] ^= 1;
  dir_.write(std::filesystem::relative(index, dir_.path()).string(), bytes);
  const auto chunks = repo_->files("chunks");
  ClientResult refused = repo_->command({"forget", "--keep-last", "1", "--prune"});
  EXPECT_EQ(refused.status, 3) << refused.err;
  EXPECT_NE(refused.err.find(index.string()), std::string::npos) << refused.err;
  EXPECT_EQ(repo_->files("chunks"), chunks);
}

}  // namespace
}  // namespace vdiskd::testing

namespace vdiskd::testing {
namespace {

// A backup holds the repository's lock shared, a forget exclusive: while another program holds
// it exclusively, both refuse at once with status 1; a shared holder stops only forget.
TEST_F(Faults, BackupAndPruneNeverShareTheRepository) {
  const std::string lock = (repo_->path() / "lock").string();
  {
    // The shell becomes the sleep that holds the lock, so ending the process we started lets it go.
    ClientProcess holder(dir_, {"-c", "exec 9>>'" + lock + "'; flock --exclusive 9; exec sleep 30"}, {}, "/bin/sh");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ClientResult backup_run = backup();
    EXPECT_EQ(backup_run.status, 1) << backup_run.err;
    EXPECT_NE(backup_run.err.find("is in use by another run"), std::string::npos) << backup_run.err;
    EXPECT_EQ(repo_->command({"forget", "--keep-last", "1", "--prune"}).status, 1);
  }
  {
    ClientProcess holder(dir_, {"-c", "exec 9>>'" + lock + "'; flock --shared 9; exec sleep 30"}, {}, "/bin/sh");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(repo_->command({"forget", "--keep-last", "1", "--prune"}).status, 1);
    EXPECT_EQ(backup().status, 0);
  }
  expect_whole("after the lock was let go");
}

}  // namespace
}  // namespace vdiskd::testing
