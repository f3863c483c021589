// disk_roots, through the real binary: with roots, a disk path is resolved as the file system
// finds it and served only inside them; everything else answers as a disk that is not there, with
// a warning naming the roots; a parent outside is refused the same way. Without the setting
// nothing changes. Invalid settings are configuration errors.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/http_test_client.h"
#include "support/temp_dir.h"
#include "support/vhd_writer.h"

namespace vdiskd::testing {
namespace {

using namespace std::chrono_literals;

bool windows_binary() { return std::getenv("TEST_VDISKD_EMULATOR") != nullptr; }

std::string toml_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The layout every case uses: the root holds disks of its own and links out of it; "outside"
// beside it holds the disks the links lead to and a parent.
class DiskRootsService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root() / "sub");
    std::filesystem::create_directories(outside());
    VhdWriter(VhdWriter::Type::dynamic, 1 << 20, 1 << 20).fill(0, 512, 'r').save(root() / "inside.vhd");
    VhdWriter(VhdWriter::Type::dynamic, 1 << 20, 1 << 20).fill(0, 512, 'o').save(outside() / "outside.vhd");
    // A differencing disk inside whose parent lies outside, and one whose parent lies inside.
    VhdWriter far(VhdWriter::Type::dynamic, 1 << 20, 1 << 20);
    far.save(outside() / "parent.vhd");
    VhdWriter(VhdWriter::Type::differencing, 1 << 20, 1 << 20)
        .parent(far.id(), {{"W2ru", "..\\outside\\parent.vhd"}})
        .save(root() / "child-of-outside.vhd");
    VhdWriter near(VhdWriter::Type::dynamic, 1 << 20, 1 << 20);
    near.save(root() / "sub" / "parent.vhd");
    VhdWriter(VhdWriter::Type::differencing, 1 << 20, 1 << 20)
        .parent(near.id(), {{"W2ru", ".\\sub\\parent.vhd"}})
        .save(root() / "child-of-inside.vhd");
    // Links: Wine follows them as the Linux side made them.
    std::filesystem::create_symlink(outside() / "outside.vhd", root() / "link-out.vhd");
    std::filesystem::create_directory_symlink(outside(), root() / "folder-link-out");
    std::filesystem::create_symlink(root() / "inside.vhd", root() / "sub" / "link-in.vhd");
  }

  std::filesystem::path root() const { return dir_ / "vms"; }
  std::filesystem::path outside() const { return dir_ / "outside"; }
  std::string named(const std::filesystem::path& p) const { return path_as_binary_names_it(p.string()); }

  // Starts the binary with `extra` in its configuration; false when it did not launch.
  bool start(const std::string& extra) {
    std::string toml = "[production]\naddress = \"127.0.0.1\"\nport = 0\nlog = \"normal\"\nauth_key = \"k\"\n";
    toml += disk_backend_setting() + extra;
    dir_.write("vdiskd.toml", toml);
    std::vector<std::string> environment{"VDISKD_CLI_COLORS=off"};
    if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
    vdiskd_ = std::make_unique<ChildProcess>(vdiskd_command(), dir_.path(), environment);
    if (!vdiskd_->wait_for_line("has launched from", 60s)) return false;
    std::smatch port;
    const std::string out = vdiskd_->stdout_text();
    if (!std::regex_search(out, port, std::regex("has launched from http://127\\.0\\.0\\.1:([0-9]+)"))) return false;
    port_ = static_cast<std::uint16_t>(std::stoi(port[1]));
    seen_ = out.size();
    return true;
  }
  std::string roots_setting() const {
    std::string line = "disk_roots = [";
    line += toml_string(named(root()));
    line += "]\n";
    return line;
  }

  std::optional<HttpResponse> info(const std::string& path) {
    return http_exchange(port_, "GET /vdisk/" + encode_segment(path) +
                                    "/info HTTP/1.1\r\nHost: a\r\nConnection: close\r\nAccept: application/json\r\n"
                                    "auth_key: k\r\n\r\n");
  }
  // The log of the request just made: its warning is written before its answer is sent.
  std::string log_after_request() {
    vdiskd_->drain(200ms);
    std::string out = vdiskd_->stdout_text();
    std::erase(out, '\r');
    const std::string request_log = out.substr(seen_);
    seen_ = out.size();
    return request_log;
  }

  TempDir dir_;
  std::unique_ptr<ChildProcess> vdiskd_;
  std::uint16_t port_ = 0;
  std::size_t seen_ = 0;
};

struct PathCase {
  std::string name;
  std::string path;  // relative to the test's folder, with "/" as separator
  bool served;       // 200 with the roots; otherwise the 404 of a missing disk, and a warning
};

std::string with_separators(std::string path) {
  if (windows_binary())
    for (char& c : path)
      if (c == '/') c = '\\';
  return path;
}

TEST_F(DiskRootsService, PathsInsideAreServedAndAnyOtherIsADiskThatIsNotThere) {
  ASSERT_TRUE(start(roots_setting())) << vdiskd_->stdout_text() << vdiskd_->stderr_text();
  const std::string base = named(dir_.path());
  const std::vector<PathCase> cases = {
      {"a disk in the root", "vms/inside.vhd", true},
      {"through . and .. inside", "vms/sub/../././inside.vhd", true},
      {"a link that stays inside", "vms/sub/link-in.vhd", true},
      {"a parent inside", "vms/child-of-inside.vhd", true},
      {"a disk outside", "outside/outside.vhd", false},
      {".. out of the root", "vms/../outside/outside.vhd", false},
      {"a link to a disk outside", "vms/link-out.vhd", false},
      {"a link to a folder outside", "vms/folder-link-out/outside.vhd", false},
      {"a parent outside", "vms/child-of-outside.vhd", false},
      {"a folder beside the root whose name begins like it", "vms2/inside.vhd", false},
  };
  std::filesystem::create_directories(dir_ / "vms2");
  std::filesystem::copy_file(root() / "inside.vhd", dir_ / "vms2" / "inside.vhd");
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = base + with_separators("/" + c.path);
    const auto answer = info(path);
    ASSERT_TRUE(answer);
    const std::string log = log_after_request();
    if (c.served) {
      EXPECT_EQ(answer->status(), 200) << answer->body << log;
      EXPECT_EQ(log.find("disk_roots"), std::string::npos) << log;
      continue;
    }
    EXPECT_EQ(answer->status(), 404) << answer->body;
    EXPECT_EQ(answer->body, "Bad vdisk path: " + path);
    EXPECT_EQ(answer->header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_NE(log.find("lies in none of the disk_roots (" + toml_string(named(root())) + ")"), std::string::npos) << log;
  }
}

// A disk inside the roots that is not there is answered as before, with no warning.
TEST_F(DiskRootsService, AMissingDiskInsideIsTheUsualAnswer) {
  ASSERT_TRUE(start(roots_setting())) << vdiskd_->stdout_text() << vdiskd_->stderr_text();
  const std::string path = named(root() / "missing.vhd");
  const auto answer = info(path);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 404);
  EXPECT_EQ(answer->body, "Bad vdisk path: " + path);
  EXPECT_EQ(log_after_request().find("disk_roots"), std::string::npos);
}

// A path on a network share is refused by its text, before anything is opened: no root names a
// share. (Elsewhere than on Windows such a path is one more path outside the roots.)
TEST_F(DiskRootsService, APathOnAShareNoRootNamesIsRefused) {
  ASSERT_TRUE(start(roots_setting())) << vdiskd_->stdout_text() << vdiskd_->stderr_text();
  for (std::string path : {"\\\\127.0.0.1\\vms\\disk.vhd", "//127.0.0.1/vms/disk.vhd", "\\\\?\\UNC\\127.0.0.1\\vms\\disk.vhd",
                           "\\\\?\\GLOBALROOT\\Device\\Mup\\127.0.0.1\\vms\\disk.vhd"}) {
    SCOPED_TRACE(path);
    const auto answer = info(path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 404);
    EXPECT_EQ(answer->body, "Bad vdisk path: " + path);
    EXPECT_NE(log_after_request().find("lies in none of the disk_roots"), std::string::npos);
  }
}

// Without the setting every path is served, as always.
TEST_F(DiskRootsService, UnsetServesEveryPath) {
  ASSERT_TRUE(start("")) << vdiskd_->stdout_text() << vdiskd_->stderr_text();
  for (const char* path : {"outside/outside.vhd", "vms/link-out.vhd", "vms/../outside/outside.vhd"}) {
    SCOPED_TRACE(path);
    const auto answer = info(named(dir_.path()) + with_separators(std::string("/") + path));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 200) << answer->body;
  }
  const auto child = info(named(root() / "child-of-outside.vhd"));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->status(), 200) << child->body;
}

// --check-disk opens its disk as a request would: outside the roots it fails at the open and
// says why; inside it passes as before.
TEST_F(DiskRootsService, CheckDiskKeepsToTheRoots) {
  dir_.write("vdiskd.toml", "[production]\n" + disk_backend_setting() + roots_setting());
  struct Case {
    std::filesystem::path disk;
    bool passes;
  } cases[] = {{root() / "inside.vhd", true}, {root() / "link-out.vhd", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk.string());
    auto command = vdiskd_command();
    command.push_back("--check-disk");
    command.push_back(named(c.disk));
    ChildProcess check(command, dir_.path(), {"VDISKD_CLI_COLORS=off"});
    EXPECT_EQ(check.wait_exit(60s), c.passes ? 0 : 1) << check.stdout_text() << check.stderr_text();
    EXPECT_EQ(check.stderr_text().find("lies in none of the disk_roots") != std::string::npos, !c.passes)
        << check.stderr_text();
  }
}

// A TOML array of the one path, as the binary names it.
std::string array_of(const std::filesystem::path& path) {
  std::string out = "[";
  out += toml_string(path_as_binary_names_it(path.string()));
  out += ']';
  return out;
}

// The setting is read at start-up: anything but an array of absolute paths of existing folders is
// a configuration error, exit status 1, printed as every configuration error is.
TEST(DiskRootsSetting, AnythingButExistingAbsoluteFoldersIsAConfigurationError) {
  TempDir dir;
  dir.write("a-file", "");
  std::filesystem::create_directories(dir / "folder");
  struct Case {
    std::string value;
    std::string found;
  } cases[] = {
      {toml_string(path_as_binary_names_it((dir / "folder").string())), "string"},
      {"[1, 2]", "an array of other values"},
      {"[]", "an empty list"},
      {"[\"folder\"]", "\"folder\" (a relative path)"},
      {array_of(dir / "missing"), " (no such folder)"},
      {array_of(dir / "a-file"), " (no such folder)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    dir.write("vdiskd.toml", "[production]\nauth_key = \"k\"\ndisk_roots = " + c.value + "\n");
    std::vector<std::string> environment{"VDISKD_CLI_COLORS=off"};
    ChildProcess vdiskd(vdiskd_command(), dir.path(), environment);
    EXPECT_EQ(vdiskd.wait_exit(60s), 1);
    std::string out = vdiskd.stdout_text() + vdiskd.stderr_text();
    std::erase(out, '\r');
    EXPECT_NE(out.find("production.disk_roots key could not be parsed"), std::string::npos) << out;
    EXPECT_NE(out.find("in " + path_as_binary_names_it((dir / "vdiskd.toml").string())), std::string::npos) << out;
    const std::string expected = "expected value to be an array of absolute paths of existing folders, but found ";
    const auto at = out.find(expected);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.substr(at + expected.size()).find(c.found), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace vdiskd::testing
