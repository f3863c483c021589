// vdiskd-backup against the real service over loopback: a full backup, a guest's writes, an
// incremental one, each point restoring the guest view another reader shows; the fallbacks to a
// full backup; several disks in one run; the safety rails around REPO and OUT; exit statuses,
// usage messages; TLS trust by a certificate authority, a pinned fingerprint or none.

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

// The point restores, as a sparse raw image, to `view`.
void expect_point_is(const TempDir& dir, const TestRepository& repo, const std::string& id, const std::string& view) {
  const auto out = dir / "restored.raw";
  std::filesystem::remove(out);
  ClientResult restored = repo.restore(id, out);
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_TRUE(read_file(out) == view) << "point " << id;
  // Zero chunks stay holes: the image occupies about what the guest wrote.
  EXPECT_LT(allocated_bytes(out), 16 * MiB);
}

class BackupClient : public ::testing::TestWithParam<DiskCase> {
 protected:
  void SetUp() override {
    disk_ = GetParam().make();
    ASSERT_TRUE(disk_->make(dir_)) << "qemu-img or qemu-io failed";
    service_ = std::make_unique<ServiceProcess>(dir_);
    repo_ = std::make_unique<TestRepository>(dir_);
  }
  ClientResult backup(std::vector<std::string> extra = {}) {
    return repo_->backup(service_->url(), {disk_->path().string()}, std::move(extra));
  }

  TempDir dir_;
  std::unique_ptr<TestDisk> disk_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<TestRepository> repo_;
};

TEST_P(BackupClient, FullThenIncrementalPointsRestoreTheGuestViews) {
  ClientResult full = backup();
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_NE(full.out.find("full backup of "), std::string::npos) << full.out;
  EXPECT_EQ(full.out.find("reading the whole disk"), std::string::npos) << "the allocated ranges were asked for";
  const std::string first = disk_->view(dir_);
  ASSERT_EQ(first.size(), 64 * MiB);

  ASSERT_TRUE(disk_->write(dir_));
  ClientResult incremental = backup();
  ASSERT_EQ(incremental.status, 0) << incremental.err;
  EXPECT_NE(incremental.out.find("incremental backup of "), std::string::npos) << incremental.out;
  const std::string second = disk_->view(dir_);

  const nlohmann::json points = repo_->points();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0]["kind"], "incremental");
  EXPECT_EQ(points[1]["kind"], "full");
  // The incremental read only what changed.
  EXPECT_LT(points[0]["changed_bytes"].get<std::uint64_t>(), points[1]["changed_bytes"].get<std::uint64_t>());
  expect_point_is(dir_, *repo_, points[0]["id"], second);
  expect_point_is(dir_, *repo_, points[1]["id"], first);
}

TEST_P(BackupClient, UnknownIdFallsBackToAFullBackup) {
  ASSERT_EQ(backup().status, 0);
  ASSERT_TRUE(disk_->write(dir_));
  // Tracking switched off and on again: the point's id belongs to a session that is gone.
  const std::string base = "/vdisk/" + encode_segment(disk_->path().string());
  ASSERT_EQ(service_->request("PUT", base + "/rct?enabled=false").status(), 200);
  ASSERT_EQ(service_->request("PUT", base + "/rct?enabled=true").status(), 200);

  ClientResult again = backup();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("the service does not know the id"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("full backup of "), std::string::npos) << again.out;
  expect_point_is(dir_, *repo_, repo_->points()[0]["id"], disk_->view(dir_));
}

INSTANTIATE_TEST_SUITE_P(Disks, BackupClient, ::testing::ValuesIn(disk_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the disk's information says decides between an incremental and a full backup: a new
// virtual size needs a full one; a parent that moved (same content) still allows an incremental.
TEST(BackupClientDiskInfo, NewSizeBacksUpInFullAndMovedParentStaysIncremental) {
  TempDir dir;
  ServiceProcess service(dir);
  TestRepository repo(dir);

  QemuDisk disk(vhdx_kind, "64M");
  ASSERT_TRUE(disk.make(dir));
  ASSERT_EQ(repo.backup(service.url(), {disk.path().string()}).status, 0);
  std::filesystem::remove(disk.path());
  ASSERT_TRUE(make_image(vhdx_kind, disk.path(), "96M"));
  ASSERT_TRUE(guest_write(vhdx_kind, disk.path(), 0x61, 90 * MiB, MiB));
  ClientResult grown = repo.backup(service.url(), {disk.path().string()});
  ASSERT_EQ(grown.status, 0) << grown.err;
  EXPECT_NE(grown.out.find("the virtual size changed from 67108864 to 100663296"), std::string::npos) << grown.out;
  EXPECT_NE(grown.out.find("full backup of "), std::string::npos) << grown.out;
  expect_point_is(dir, repo, repo.points()[0]["id"], disk.view(dir));

  DifferencingDisk child;
  ASSERT_TRUE(child.make(dir));
  ASSERT_EQ(repo.backup(service.url(), {child.path().string()}).status, 0);
  child.move_parent(dir, "moved base.vhdx");
  ClientResult moved = repo.backup(service.url(), {child.path().string()});
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_NE(moved.out.find("incremental backup of "), std::string::npos) << moved.out;
  expect_point_is(dir, repo, repo.points()[0]["id"], child.view(dir));
}

// Several disks of one VM in one run: a point each, sharing the run's time.
TEST(BackupClientDisks, OneRunMakesAPointPerDiskAtOneTime) {
  TempDir dir;
  ServiceProcess service(dir);
  TestRepository repo(dir);
  QemuDisk a(vhdx_kind, "64M");
  ASSERT_TRUE(a.make(dir));
  const auto b = dir / "second.vhd";
  ASSERT_TRUE(make_image(vhd_kind, b, "32M"));
  ASSERT_TRUE(guest_write(vhd_kind, b, 0x22, 5 * MiB, 3 * MiB));
  ClientResult run = repo.backup(service.url(), {a.path().string(), b.string()}, {"--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto summary = nlohmann::json::parse(run.out);
  EXPECT_EQ(summary["disks"].size(), 2u);
  const nlohmann::json points = repo.points();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0]["time"], points[1]["time"]);
  for (const auto& p : points) {
    if (p["disk"] == b.string()) expect_point_is(dir, repo, p["id"], guest_view(vhd_kind, b, dir / "b.raw"));
    else expect_point_is(dir, repo, p["id"], a.view(dir));
  }
}

// Content requests on one connection follow each other at once: 256 KiB requests keep pace with
// curl fetching the same ranges on one connection. An idle wait of 50 ms between requests costs
// 12.8 s here; the slack covers what a run does besides the content (hashing, compressing and
// storing the chunks), which on a machine busy with the rest of the suite can take a second or two.
TEST(BackupClientPace, OneConnectionKeepsUpWithCurlOnTheSameRanges) {
  TempDir dir;
  QemuDisk disk(vhdx_kind, "64M");
  ASSERT_TRUE(disk.make(dir));
  ASSERT_TRUE(guest_write(vhdx_kind, disk.path(), 0x5c, 0, 64 * MiB));
  ServiceProcess service(dir);
  TestRepository repo(dir, {"--chunk-size", "256K"});
  const std::vector<std::string> options{"--connections", "1", "--request-size", "256K", "--full"};
  ASSERT_EQ(repo.backup(service.url(), {disk.path().string()}, options).status, 0);  // tracking on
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
    client = std::min(client, timed([&] { return repo.backup(service.url(), {disk.path().string()}, options).status == 0; }));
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
  TestRepository repo(dir);
  const std::string key_file = dir.write("key", std::string(backup_key) + "\n").string();
  const std::string wrong_key_file = dir.write("wrong-key", "not-the-key\n").string();
  const std::string quoted_key_file = dir.write("quoted-key", "\"" + std::string(backup_key) + "\"\n").string();
  const std::string closed = "http://127.0.0.1:" + std::to_string(free_port());
  const std::string r = repo.path().string(), d = disk.path().string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool key_in_environment;
    int status;
  } cases[] = {
      {"backed up with a key file", {"backup", "--key-file", key_file, service.url(), d, r}, false, 0},
      {"backed up with a key file holding the quoted form", {"backup", "--key-file", quoted_key_file, service.url(), d, r}, false, 0},
      {"no key anywhere", {"backup", service.url(), d, r}, false, 1},
      {"a key on the command line", {"backup", "--key", backup_key, service.url(), d, r}, false, 1},
      {"a key the service refuses", {"backup", "--key-file", wrong_key_file, service.url(), d, r}, false, 1},
      {"a disk the service does not have", {"backup", service.url(), (dir / "none.vhdx").string(), r}, true, 1},
      {"too few arguments", {"backup", service.url(), d}, true, 1},
      {"no command", {service.url(), d, r}, true, 1},
      {"an option of another command", {"backup", "--read-data", service.url(), d, r}, true, 1},
      {"nothing listening", {"backup", closed, d, r}, true, 2},
      {"a point that is not there", {"restore", r, "20270101T000000Z-00000000", (dir / "x.raw").string()}, false, 1},
  };
  for (const Case& c : cases) {
    ClientResult result = run_client(dir, c.args, c.key_in_environment ? key_environment() : std::vector<std::string>{});
    EXPECT_EQ(result.status, c.status) << c.what << ": " << result.err;
    if (c.status != 0) {
      EXPECT_NE(result.err.find("vdiskd-backup: "), std::string::npos) << c.what;
    }
  }
}

// A mistyped option is named with a pointer to --help, not answered with the whole usage.
TEST(BackupClientExit, UnknownArgumentIsOneLineAndAHint) {
  TempDir dir;
  const ClientResult result = run_client(dir, {"backup", "--bogus", "http://127.0.0.1:1", "d", "r"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "vdiskd-backup: unknown argument \"--bogus\"\nTry 'vdiskd-backup --help' for more information.\n");
  EXPECT_EQ(result.out, "");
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
  EXPECT_TRUE(help.out.starts_with("Usage: vdiskd-backup init REPO")) << help.out;
  for (const char* word : {"\n  --version ", "\n  --fingerprint ", "\n  forget ", "\n  check ", "--format FORMAT"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  EXPECT_EQ(help.err, "");
}

// The client writes nothing outside REPO but restore's OUT: a REPO that is not a repository (a
// file, the served disk itself, a folder of other files) is refused untouched; init refuses a
// folder in use; restore refuses an OUT that exists or lies inside REPO.
TEST(BackupClientSafety, NothingOutsideTheRepositoryIsWritten) {
  TempDir dir;
  QemuDisk disk(vhdx_kind, "64M");
  ASSERT_TRUE(disk.make(dir));
  ServiceProcess service(dir);
  const std::string precious = dir.write("precious.iso", std::string(5 * MiB, 'p')).string();
  const std::string disk_before = read_file(disk.path());
  std::filesystem::create_directories(dir / "photos");
  dir.write("photos/a.jpg", "jpeg");
  for (const std::string& target : {precious, disk.path().string(), (dir / "photos").string(), (dir / "none").string()}) {
    ClientResult refused = run_client(dir, {"backup", service.url(), disk.path().string(), target});
    EXPECT_EQ(refused.status, 1) << target << ": " << refused.err;
    EXPECT_NE(refused.err.find("is not a vdiskd-backup repository"), std::string::npos) << refused.err;
  }
  EXPECT_EQ(read_file(precious), std::string(5 * MiB, 'p'));
  EXPECT_TRUE(read_file(disk.path()) == disk_before);
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
  for (const std::string& target : {precious, (dir / "photos").string()})
    EXPECT_EQ(run_client(dir, {"init", target}, {}).status, 1) << target;
  EXPECT_EQ(read_file(precious), std::string(5 * MiB, 'p'));

  TestRepository repo(dir);
  ASSERT_EQ(repo.backup(service.url(), {disk.path().string()}).status, 0);
  const std::string id = repo.points()[0]["id"];
  for (const std::filesystem::path& out : {std::filesystem::path(precious), repo.path() / "restored.raw",
                                           repo.path() / "config", repo.index_file(id)}) {
    const std::string before = std::filesystem::exists(out) ? read_file(out) : "";
    ClientResult refused = repo.restore(id, out);
    EXPECT_EQ(refused.status, 1) << out << ": " << refused.err;
    EXPECT_EQ(std::filesystem::exists(out) ? read_file(out) : "", before) << out;
  }
  ClientResult forced = repo.restore(id, precious, "raw", {"--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(read_file(precious) == disk.view(dir));
  EXPECT_EQ(repo.check().status, 0);
}

// https with a certificate the test made: trusted through --ca, or pinned by its fingerprint
// (no authority needed); refused without either, and a pin of another certificate is refused
// naming both fingerprints; taken on trust with --insecure.
TEST(BackupClientTls, TrustComesFromCaFingerprintOrInsecure) {
  TempDir dir;
  const auto cert = dir / "service" / "cert.pem", key = dir / "service" / "key.pem";
  std::filesystem::create_directories(dir / "service");
  ASSERT_TRUE(run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                          "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
                          quoted(key) + " -out " + quoted(cert) + " >/dev/null 2>&1"));
  ASSERT_TRUE(run_command("openssl x509 -noout -fingerprint -sha256 -in " + quoted(cert) + " > " +
                          quoted(dir / "fingerprint")));
  std::string fingerprint = read_file(dir / "fingerprint");
  fingerprint = "SHA256:" + fingerprint.substr(fingerprint.find('=') + 1);
  while (fingerprint.back() == '\n') fingerprint.pop_back();
  std::string other = fingerprint;
  other.back() = other.back() == '0' ? '1' : '0';
  QemuDisk disk(vhdx_kind, "64M");
  ASSERT_TRUE(disk.make(dir));
  ServiceProcess service(dir, "tls = { certs = \"cert.pem\", key = \"key.pem\" }\n");
  ASSERT_TRUE(service.url().starts_with("https://"));
  TestRepository repo(dir);
  struct Case {
    std::vector<std::string> trust;
    int status;
    std::string message;
  } cases[] = {{{"--ca", cert.string()}, 0, ""},
               {{}, 2, ""},
               {{"--insecure"}, 0, ""},
               {{"--fingerprint", fingerprint}, 0, ""},
               {{"--fingerprint", other}, 1, "has the fingerprint " + fingerprint + ", not the pinned " + other},
               {{"--ca", (dir / "none.pem").string()}, 1, ""},
               {{"--ca", dir.write("not-pem", "no certificate here\n").string()}, 1, ""}};
  std::size_t made = 0;
  for (const Case& c : cases) {
    std::vector<std::string> options = c.trust;
    options.push_back("--full");
    ClientResult result = repo.backup(service.url(), {disk.path().string()}, options);
    EXPECT_EQ(result.status, c.status) << (c.trust.empty() ? "no trust" : c.trust[0]) << ": " << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    if (result.status == 0) ++made;
  }
  const nlohmann::json points = repo.points();
  EXPECT_EQ(points.size(), made);
  expect_point_is(dir, repo, points[0]["id"], disk.view(dir));
}

}  // namespace
}  // namespace vdiskd::testing
