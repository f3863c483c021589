// vdiskd-backup against the real service over loopback: a full copy, a guest's writes, an
// incremental copy, each time equal to the guest view another reader shows; interrupted runs;
// the fallbacks to a full copy; exit statuses; TLS trust.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "backup_client_harness.h"

namespace vdiskd::testing {
namespace {

using namespace std::chrono_literals;

struct DiskCase {
  const char* name;
  std::function<std::unique_ptr<TestDisk>()> make;
  friend void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }
};

const DiskCase disk_cases[] = {
    {"dynamic_vhdx", [] { return std::make_unique<QemuDisk>(vhdx_kind, "64M"); }},
    {"fixed_vhd", [] { return std::make_unique<QemuDisk>(fixed_vhd_kind, "64M"); }},
    {"differencing_vhdx", [] { return std::make_unique<DifferencingDisk>(); }},
};

class BackupClient : public ::testing::TestWithParam<DiskCase> {
 protected:
  void SetUp() override {
    disk_ = GetParam().make();
    ASSERT_TRUE(disk_->make(dir_)) << "qemu-img or qemu-io failed";
    service_ = std::make_unique<ServiceProcess>(dir_);
    target_ = dir_ / "backup.raw";
  }
  ClientResult backup(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {service_->url(), disk_->path().string(), target_.string()});
    return run_client(dir_, extra);
  }
  std::string state() const { return read_file(target_.string() + ".state"); }

  TempDir dir_;
  std::unique_ptr<TestDisk> disk_;
  std::unique_ptr<ServiceProcess> service_;
  std::filesystem::path target_;
};

TEST_P(BackupClient, FullThenIncrementalCopyEqualsTheGuestView) {
  ClientResult full = backup();
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_NE(full.out.find("full copy done: read "), std::string::npos) << full.out;
  EXPECT_EQ(full.out.find("copying the whole disk"), std::string::npos) << "the allocated ranges were asked for";
  std::string view = disk_->view(dir_);
  ASSERT_EQ(view.size(), 64 * MiB);
  EXPECT_TRUE(read_file(target_) == view);
  // Holes stay holes: the copy occupies about what the guest wrote, not the disk's size.
  EXPECT_LT(allocated_bytes(target_), 16 * MiB);

  ASSERT_TRUE(disk_->write(dir_));
  ClientResult incremental = backup({"--verify"});
  ASSERT_EQ(incremental.status, 0) << incremental.err;
  EXPECT_NE(incremental.out.find("incremental copy done"), std::string::npos) << incremental.out;
  EXPECT_NE(incremental.out.find("the image matches"), std::string::npos) << incremental.out;
  view = disk_->view(dir_);
  EXPECT_TRUE(read_file(target_) == view);
  EXPECT_LT(allocated_bytes(target_), 16 * MiB);
}

TEST_P(BackupClient, UnknownIdFallsBackToAFullCopy) {
  ASSERT_EQ(backup().status, 0);
  ASSERT_TRUE(disk_->write(dir_));
  // Tracking switched off and on again: the saved id belongs to a session that is gone.
  const std::string base = "/vdisk/" + encode_segment(disk_->path().string());
  ASSERT_EQ(service_->request("PUT", base + "/rct?enabled=false").status(), 200);
  ASSERT_EQ(service_->request("PUT", base + "/rct?enabled=true").status(), 200);

  ClientResult again = backup();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("does not know the saved id"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("full copy done"), std::string::npos) << again.out;
  EXPECT_TRUE(read_file(target_) == disk_->view(dir_));
}

INSTANTIATE_TEST_SUITE_P(Disks, BackupClient, ::testing::ValuesIn(disk_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the disk's information says decides between an incremental and a full copy: a new
// virtual size needs a full one; a parent that moved is worth a note, not a full copy.
TEST(BackupClientDiskInfo, NewSizeCopiesInFullAndMovedParentIsReported) {
  TempDir dir;
  ServiceProcess service(dir);
  const auto target = dir / "backup.raw";

  QemuDisk disk(vhdx_kind, "64M");
  ASSERT_TRUE(disk.make(dir));
  const std::vector<std::string> args{service.url(), disk.path().string(), target.string()};
  ASSERT_EQ(run_client(dir, args).status, 0);
  std::filesystem::remove(disk.path());
  ASSERT_TRUE(make_image(vhdx_kind, disk.path(), "96M"));
  ASSERT_TRUE(guest_write(vhdx_kind, disk.path(), 0x61, 90 * MiB, MiB));
  ClientResult grown = run_client(dir, args);
  ASSERT_EQ(grown.status, 0) << grown.err;
  EXPECT_NE(grown.out.find("the virtual size changed from 67108864 to 100663296"), std::string::npos) << grown.out;
  EXPECT_NE(grown.out.find("full copy done"), std::string::npos) << grown.out;
  EXPECT_TRUE(read_file(target) == disk.view(dir));

  DifferencingDisk child;
  ASSERT_TRUE(child.make(dir));
  const std::vector<std::string> child_args{service.url(), child.path().string(), target.string()};
  ASSERT_EQ(run_client(dir, child_args).status, 0);
  child.move_parent(dir, "moved base.vhdx");
  ClientResult moved = run_client(dir, child_args);
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_NE(moved.out.find("changed from " + (dir / "base.vhdx").string() + " to " +
                           (dir / "moved base.vhdx").string()),
            std::string::npos)
      << moved.out;
  EXPECT_NE(moved.out.find("incremental copy done"), std::string::npos) << moved.out;
  EXPECT_TRUE(read_file(target) == child.view(dir));
}

// A run killed while it writes leaves an image whose state claims nothing it lacks; the next
// run finishes the interrupted pass and ends equal to the disk.
struct KillCase {
  const char* name;
  bool after_full_copy;  // killed in the incremental pass rather than the first full copy
  friend void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }
};

class InterruptedBackup : public ::testing::TestWithParam<KillCase> {};

TEST_P(InterruptedBackup, NextRunFinishesThePassAndEndsEqual) {
  TempDir dir;
  QemuDisk disk(vhdx_kind, "64M");
  ASSERT_TRUE(disk.make(dir));
  ASSERT_TRUE(guest_write(vhdx_kind, disk.path(), 0x51, 8 * MiB, 24 * MiB));
  ServiceProcess service(dir);
  const auto target = dir / "backup.raw";
  const std::string state_file = target.string() + ".state";
  const std::vector<std::string> args{service.url(), disk.path().string(), target.string()};
  std::string held_id = "null";
  if (GetParam().after_full_copy) {
    ASSERT_EQ(run_client(dir, args).status, 0);
    const std::string state = read_file(state_file);
    held_id = state.substr(state.find("\"id\":") + 5);
    held_id = held_id.substr(0, held_id.find(','));
    ASSERT_TRUE(guest_write(vhdx_kind, disk.path(), 0x52, 4 * MiB, 30 * MiB));
  }

  // Small requests over one connection make the pass long enough to be caught in the middle.
  std::vector<std::string> slow{"--connections", "1", "--chunk", "4K"};
  slow.insert(slow.end(), args.begin(), args.end());
  {
    ClientProcess client(dir, slow, key_environment());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (read_file(state_file).find("\"pending\":{") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    client.kill();
    ClientResult killed = client.wait();
    ASSERT_EQ(killed.signal, SIGKILL) << "the run ended before it could be interrupted: " << killed.out;
  }
  const std::string state = read_file(state_file);
  EXPECT_NE(state.find("\"pending\":{"), std::string::npos) << state;
  EXPECT_NE(state.find("\"id\":" + held_id + ","), std::string::npos) << state;

  ClientResult again = run_client(dir, args);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("finishing the interrupted"), std::string::npos) << again.out;
  EXPECT_TRUE(read_file(target) == disk.view(dir));
  EXPECT_NE(read_file(state_file).find("\"pending\":null"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Passes, InterruptedBackup,
                         ::testing::Values(KillCase{"full_copy", false}, KillCase{"incremental_copy", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Content requests on one connection follow each other at once: 256 KiB requests keep pace with
// curl fetching the same ranges on one connection. An idle wait of 50 ms between requests costs
// 12.8 s here; the slack covers what a run does besides the content (the state read, the flushes),
// which on a machine busy with the rest of the suite can take a second or two.
TEST(BackupClientPace, OneConnectionKeepsUpWithCurlOnTheSameRanges) {
  TempDir dir;
  QemuDisk disk(vhdx_kind, "64M");
  ASSERT_TRUE(disk.make(dir));
  ASSERT_TRUE(guest_write(vhdx_kind, disk.path(), 0x5c, 0, 64 * MiB));
  ServiceProcess service(dir);
  const std::vector<std::string> args{"--connections", "1", "--chunk", "256K", "--keep", "1", "--full",
                                      service.url(), disk.path().string(), (dir / "t.raw").string()};
  ASSERT_EQ(run_client(dir, args).status, 0);  // tracking on, the disk fingerprinted
  std::string config = std::string("silent\nheader = \"auth_key: ") + backup_key + "\"\n";
  constexpr std::uint64_t chunk = 256 * 1024;
  for (std::uint64_t i = 0; i < 64 * MiB / chunk; ++i)
    config += "url = \"" + service.url() + "/vdisk/" + encode_segment(disk.path().string()) + "/content?ranges=" +
              std::to_string(i * chunk) + ":" + std::to_string(chunk) + "\"\noutput = \"/dev/null\"\n";
  const auto curl_config = dir.write("curl.conf", config);
  auto timed = [](const std::function<bool()>& run) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(run());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  double client = 1e9, curl = 1e9;
  for (int round = 0; round < 3; ++round) {
    client = std::min(client, timed([&] { return run_client(dir, args).status == 0; }));
    curl = std::min(curl, timed([&] { return run_command("curl -K " + quoted(curl_config)); }));
  }
  std::printf("256 x 256 KiB on one connection: vdiskd-backup %.3f s, curl %.3f s\n", client, curl);
  EXPECT_LT(client, 2 * curl + 5.0);
}

// What the exit status says about each kind of failure.
TEST(BackupClientExit, StatusNamesTheKindOfFailure) {
  TempDir dir;
  QemuDisk disk(vhdx_kind, "64M");
  ASSERT_TRUE(disk.make(dir));
  ServiceProcess service(dir);
  const std::string key_file = dir.write("key", std::string(backup_key) + "\n").string();
  const std::string wrong_key_file = dir.write("wrong-key", "not-the-key\n").string();
  const std::string quoted_key_file = dir.write("quoted-key", "\"" + std::string(backup_key) + "\"\n").string();
  const std::string closed = "http://127.0.0.1:" + std::to_string(free_port());
  const std::string target = (dir / "t.raw").string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool key_in_environment;
    int status;
  } cases[] = {
      {"copied with a key file", {"--key-file", key_file, service.url(), disk.path().string(), target}, false, 0},
      {"copied with a key file holding the quoted form",
       {"--key-file", quoted_key_file, service.url(), disk.path().string(), target}, false, 0},
      {"no key anywhere", {service.url(), disk.path().string(), target}, false, 1},
      {"a key on the command line", {"--key", backup_key, service.url(), disk.path().string(), target}, false, 1},
      {"a key the service refuses", {"--key-file", wrong_key_file, service.url(), disk.path().string(), target}, false, 1},
      {"a disk the service does not have", {service.url(), (dir / "none.vhdx").string(), target}, true, 1},
      {"too few arguments", {service.url(), disk.path().string()}, true, 1},
      {"nothing listening", {closed, disk.path().string(), target}, true, 2},
  };
  for (const Case& c : cases) {
    ClientResult result = run_client(dir, c.args, c.key_in_environment ? key_environment() : std::vector<std::string>{});
    EXPECT_EQ(result.status, c.status) << c.what << ": " << result.err;
    if (c.status != 0) {
      EXPECT_NE(result.err.find("vdiskd-backup: "), std::string::npos) << c.what;
    }
  }
}

// --help and --version answer without a key or a service, and --version tells the project's
// version, the one the packages carry.
TEST(BackupClientExit, HelpAndVersionNeedNoKeyAndExit0) {
  TempDir dir;
  const ClientResult version = run_client(dir, {"--version"}, {});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "vdiskd-backup " VDISKD_VERSION "\n");
  const ClientResult help = run_client(dir, {"--help"}, {});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("Usage: vdiskd-backup [OPTION]... URL DISK TARGET\n")) << help.out;
  EXPECT_NE(help.out.find("\n  --version "), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
}

// https with a certificate the test made: trusted through --ca, refused without it, taken on
// trust with --insecure.
TEST(BackupClientTls, TrustComesFromCaOrInsecure) {
  TempDir dir;
  const auto cert = dir / "service" / "cert.pem", key = dir / "service" / "key.pem";
  std::filesystem::create_directories(dir / "service");
  ASSERT_TRUE(run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                          "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
                          quoted(key) + " -out " + quoted(cert) + " >/dev/null 2>&1"));
  QemuDisk disk(vhdx_kind, "64M");
  ASSERT_TRUE(disk.make(dir));
  ServiceProcess service(dir, "tls = { certs = \"cert.pem\", key = \"key.pem\" }\n");
  ASSERT_TRUE(service.url().starts_with("https://"));
  struct Case {
    std::vector<std::string> trust;
    int status;
  } cases[] = {{{"--ca", cert.string()}, 0},
               {{}, 2},
               {{"--insecure"}, 0},
               {{"--ca", (dir / "none.pem").string()}, 1},
               {{"--ca", dir.write("not-pem", "no certificate here\n").string()}, 1}};
  for (const Case& c : cases) {
    std::vector<std::string> args = c.trust;
    args.insert(args.end(), {service.url(), disk.path().string(), (dir / "t.raw").string(), "--full"});
    ClientResult result = run_client(dir, args);
    EXPECT_EQ(result.status, c.status) << (c.trust.empty() ? "no trust" : c.trust[0]) << ": " << result.err;
  }
  EXPECT_TRUE(read_file(dir / "t.raw") == disk.view(dir));
}

}  // namespace
}  // namespace vdiskd::testing
