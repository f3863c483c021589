// The confinement of disks to their roots, on this host's file system: what lies in a root, what
// a path's text alone says about it, and that a refused path never reaches the backend.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "text/host_path.h"
#include "vdisk/disk_roots.h"
#include "vdisk/real_path.h"

namespace vdiskd::vdisk {
namespace {

// A fresh folder under the temporary folder (on Windows too), removed with what it holds.
class Folder {
 public:
  Folder() {
    std::random_device random;
    for (;;) {
      path_ = std::filesystem::temp_directory_path() / ("vdiskd-roots-" + std::to_string(random()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path operator/(const char* name) const { return path_ / name; }
  std::string text(const char* name) const { return text::path_text(path_ / name); }

 private:
  std::filesystem::path path_;
};

class CountingBackend final : public DiskBackend {
 public:
  std::expected<std::unique_ptr<Disk>, DiskError> open(std::string_view path, Access) const override {
    opened.emplace_back(path);
    return std::unexpected(DiskError::of_disk(DiskErrorKind::not_found, 2));
  }
  mutable std::vector<std::string> opened;
};

TEST(DiskRoots, AdmitsWhatLiesInARootAndNothingBesideIt) {
  Folder top;
  std::filesystem::create_directories(top / "vms" / "sub");
  std::filesystem::create_directories(top / "vms2");
  std::vector<std::string> warnings;
  auto roots = DiskRoots::make({top.text("vms")}, [&](const std::string& line) { warnings.push_back(line); });
  ASSERT_TRUE(roots) << roots.error();
  const std::string sep(1, static_cast<char>(std::filesystem::path::preferred_separator));
  struct Case {
    std::string path;
    bool admitted;
  } cases[] = {
      {top.text("vms"), true},
      {top.text("vms") + sep + "disk.vhdx", true},                           // not there yet: its folder decides
      {top.text("vms") + sep + "sub" + sep + ".." + sep + "disk.vhdx", true},
      {top.text("vms") + sep + "new" + sep + "disk.vhdx", true},
      {top.text("vms2") + sep + "disk.vhdx", false},                         // a name that only begins like the root
      {top.text("vms") + sep + ".." + sep + "vms2" + sep + "disk.vhdx", false},
      {top.text("disk.vhdx"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    warnings.clear();
    EXPECT_EQ(roots->admits(c.path), c.admitted);
    EXPECT_EQ(warnings.size(), c.admitted ? 0u : 1u);
    if (!warnings.empty()) {
      EXPECT_NE(warnings[0].find("lies in none of the disk_roots (" + roots->roots_text() + ")"), std::string::npos)
          << warnings[0];
    }
  }
  EXPECT_TRUE(DiskRoots().admits(top.text("anywhere")));
}

TEST(DiskRoots, RootsMustBeExistingAbsoluteFolders) {
  Folder top;
  std::filesystem::create_directories(top / "vms");
  std::ofstream(top / "file").put('x');
  struct Case {
    std::vector<std::string> roots;
    std::string error;  // empty: accepted
  } cases[] = {
      {{top.text("vms")}, ""},
      {{top.text("vms"), top.text("vms")}, ""},
      {{}, "an empty list"},
      {{"vms"}, "\"vms\" (a relative path)"},
      {{""}, "\"\" (no path)"},
      {{top.text("vms"), top.text("missing")}, " (no such folder)"},
      {{top.text("file")}, " (no such folder)"},
  };
  for (const Case& c : cases) {
    auto made = DiskRoots::make(c.roots, {});
    EXPECT_EQ(made.has_value(), c.error.empty()) << (made ? "" : made.error());
    if (!made && !c.error.empty()) {
      EXPECT_NE(made.error().find(c.error), std::string::npos) << made.error();
    }
  }
}

// The check is the path step: a refused path is never handed to the backend; an admitted one is,
// unaltered.
TEST(ConfinedBackend, HandsOnlyAdmittedPathsToItsBackend) {
  Folder top;
  std::filesystem::create_directories(top / "vms");
  auto inner = std::make_shared<CountingBackend>();
  auto roots = DiskRoots::make({top.text("vms")}, {});
  ASSERT_TRUE(roots);
  const ConfinedBackend confined(inner, *roots);
  const std::string outside = top.text("other.vhdx");
  auto refused = confined.open(outside, Access::read_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DiskErrorKind::not_found);
  EXPECT_EQ(refused.error().code, 3u);
  EXPECT_TRUE(inner->opened.empty());
  const std::string inside = top.text("vms") + "/./disk.vhdx";
  EXPECT_FALSE(confined.open(inside, Access::read_write));
  EXPECT_EQ(inner->opened, std::vector<std::string>{inside});
}

#ifdef _WIN32
// What a Windows path's text says before anything is opened: a share is never looked at unless a
// root names it, and the device namespace (GLOBALROOT reaches the network redirector too) is no
// place for disks.
TEST(PathForm, ToldByTheTextAlone) {
  struct Case {
    const char* path;
    PathReach reach;
    const char* share;
  } cases[] = {
      {"C:\\VMs\\disk.vhdx", PathReach::local, ""},
      {"C:/VMs/disk.vhdx", PathReach::local, ""},
      {"disk.vhdx", PathReach::local, ""},
      {"\\VMs\\disk.vhdx", PathReach::local, ""},
      {"\\\\?\\C:\\VMs\\disk.vhdx", PathReach::local, ""},
      {"\\\\?\\Volume{0a1b2c3d-0000-0000-0000-100000000000}\\disk.vhdx", PathReach::local, ""},
      {"\\\\server\\vms\\disk.vhdx", PathReach::share, "\\\\server\\vms"},
      {"//server/vms/disk.vhdx", PathReach::share, "\\\\server\\vms"},
      {"\\\\?\\UNC\\server\\vms\\disk.vhdx", PathReach::share, "\\\\server\\vms"},
      {"\\\\?\\unc\\server\\vms\\disk.vhdx", PathReach::share, "\\\\server\\vms"},
      {"\\\\.\\UNC\\server\\vms\\disk.vhdx", PathReach::share, "\\\\server\\vms"},
      {"\\\\server", PathReach::share, "\\\\server\\"},
      {"\\\\?\\GLOBALROOT\\Device\\Mup\\server\\vms\\disk.vhdx", PathReach::device, ""},
      {"\\\\.\\PhysicalDrive0", PathReach::device, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const PathForm form = path_form(c.path);
    EXPECT_EQ(form.reach, c.reach);
    EXPECT_EQ(form.share, c.share);
  }
}

TEST(DiskRoots, NamesCompareAsTheFileSystemComparesThem) {
  Folder top;
  std::filesystem::create_directories(top / "VMs");
  auto roots = DiskRoots::make({top.text("VMs")}, {});
  ASSERT_TRUE(roots);
  EXPECT_TRUE(roots->admits(top.text("vms") + "\\DISK.vhdx"));
  EXPECT_TRUE(roots->admits("\\\\?\\" + top.text("VMS") + "\\disk.vhdx"));
  EXPECT_FALSE(roots->admits("\\\\127.0.0.1\\vms\\disk.vhdx"));
  EXPECT_FALSE(roots->admits("\\\\?\\GLOBALROOT\\Device\\Mup\\127.0.0.1\\vms\\disk.vhdx"));
}
#else
// Elsewhere a path is a path: two backslashes are two characters of a name.
TEST(PathForm, IsLocalForEveryPathOffWindows) {
  for (const char* path : {"/srv/vms/disk.vhdx", "\\\\server\\vms\\disk.vhdx", "//server/vms", "\\\\?\\UNC\\x"})
    EXPECT_EQ(path_form(path).reach, PathReach::local) << path;
}
#endif

}  // namespace
}  // namespace vdiskd::vdisk
