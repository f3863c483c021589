// The portable backend on real images: opening and its codes, the size, parent and tracking state
// of a disk, and the files and folders the failures name.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/portable/image.h"
#include "platform/portable/portable_support.h"
#include "support/vhdx_writer.h"

namespace vdiskd::testing {
namespace {

// Opens virtual disks through the portable backend and checks the code, size, parent and tracking
// state that come back. Most tests go through open_disk, which turns an open into a code and a
// handle; one calls open_image directly to see the parent location before it is resolved. Images
// come from qemu for the plain cases and from VhdxWriter where a parent's GUIDs and paths must be
// chosen. Files live in a TempDir of each test's own, so the tests need no order among themselves.
class ImageInformation : public ::testing::TestWithParam<ImageKind> {};

TEST_P(ImageInformation, SizeNoParentAndTrackingOff) {
  TempDir dir;
  const auto disk = dir / (std::string("disk.") + GetParam().name);
  ASSERT_TRUE(make_image(GetParam(), disk, "64M"));
  PortableBackend api;
  auto opened = open_disk(api, disk, true);
  ASSERT_EQ(opened.code, vp::ERROR_SUCCESS);

  EXPECT_EQ(opened.handle->virtual_size().value(), 64 * mib);
  // The outer value says the question was answered, and the inner nullopt that the disk has no
  // parent; a failed query would not pass for a disk without one.
  EXPECT_EQ(opened.handle->parent_path().value(), std::nullopt);

  // Tracking off: not enabled, an empty id.
  const TrackingInfo state = tracking_state(opened.handle.get());
  ASSERT_EQ(state.code, vp::ERROR_SUCCESS);
  EXPECT_FALSE(state.enabled);
  EXPECT_FALSE(state.newer_changes);
  EXPECT_EQ(state.id, "");
}

INSTANTIATE_TEST_SUITE_P(Qemu, ImageInformation, ::testing::Values(vhdx_kind, vhd_kind),
                         [](const auto& info) { return std::string(info.param.name); });

// A child VHDX over a parent found through its relative locator path.
struct ParentFixture : ::testing::Test {
  void SetUp() override {
    VhdxWriter base(8 * mib);
    base.data_write_guid(vhdx_test_guid(0xB0)).full_block(0, std::string(1024, 'b'));
    base.write(dir / "base.vhdx");
    VhdxWriter::Parent p;
    // Repeats the data write GUID given to the base above, which ties the child to this parent;
    // the two must change together.
    p.linkage = vhdx_test_guid(0xB0);
    p.relative_path = ".\\" + long_name;
    // No such path exists on the test host, so the parent can be found through the relative path
    // alone.
    p.absolute_win32_path = "C:\\VMs\\" + long_name;
    std::filesystem::rename(dir / "base.vhdx", dir / long_name);
    VhdxWriter(8 * mib).parent(p).data_write_guid(vhdx_test_guid(0xC1)).write(dir / "child.vhdx");
  }
  TempDir dir;
  // A long name, which no buffer or field cuts short.
  const std::string long_name = "a-parent-disk-with-a-rather-long-name.vhdx";
};

TEST_F(ParentFixture, ResolvedParentGivesTheParentsPath) {
  PortableBackend api;
  auto opened = open_disk(api, dir / "child.vhdx", true);
  ASSERT_EQ(opened.code, vp::ERROR_SUCCESS);
  EXPECT_EQ(opened.handle->parent_path().value(), (dir / long_name).string());
}

TEST_F(ParentFixture, InformationOnlyOpenKeepsTheStoredPathsInOrder) {
  // The options are writable = false and info_only = true. The latter leaves the parent
  // unresolved, so the locator's strings come back as stored, backslashes included.
  auto image = vp::portable::open_image(dir / "child.vhdx", vp::portable::OpenOptions{false, true});
  ASSERT_TRUE(image);
  const vp::portable::ParentLocation* parent = (*image)->parent_location();
  ASSERT_NE(parent, nullptr);
  EXPECT_FALSE(parent->resolved);
  EXPECT_EQ(parent->locator_paths, (std::vector<std::string>{".\\" + long_name, "C:\\VMs\\" + long_name}));
}

TEST(OpenCodes, EachFailureNamesWhatIsWrong) {
  TempDir dir;
  dir.write("notes.txt", std::string(4096, 'x'));
  dir.write("empty.vhdx", "");
  std::filesystem::create_directories(dir / "folder.vhdx");
  struct Case {
    const char* name;
    std::filesystem::path path;
    bool read_only;
    DWORD code;
  };
  // A missing last component gives FILE_NOT_FOUND, while a missing or non-folder component before
  // it gives PATH_NOT_FOUND. The 300-character name exceeds the usual limit of 255 bytes for one
  // component.
  const Case cases[] = {
      {"missing file", dir / "absent.vhdx", true, vp::ERROR_FILE_NOT_FOUND},
      {"missing folder", dir / "no-such-folder" / "disk.vhdx", true, vp::ERROR_PATH_NOT_FOUND},
      {"a file on the way", dir / "notes.txt" / "disk.vhdx", true, vp::ERROR_PATH_NOT_FOUND},
      {"a folder", dir / "folder.vhdx", true, vp::ERROR_ACCESS_DENIED},
      {"no virtual disk", dir / "notes.txt", true, vp::ERROR_VIRTDISK_NOT_VIRTUAL_DISK},
      {"empty path", "", true, vp::ERROR_PATH_NOT_FOUND},
      {"a name too long", dir / std::string(300, 'n'), true, vp::ERROR_FILENAME_EXCED_RANGE},
      {"a file of no size", dir / "empty.vhdx", true, vp::ERROR_VIRTDISK_NOT_VIRTUAL_DISK},
  };
  PortableBackend api;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_disk(api, c.path, c.read_only);
    EXPECT_EQ(opened.code, c.code);
    EXPECT_FALSE(opened.handle);
  }
}

// The service may run as root, whom file modes do not stop; the read-write open of a file it may
// not write is tried by an unprivileged child process.
TEST(OpenCodes, ReadWriteOpenOfAFileTheServiceMayNotWriteIsAccessDenied) {
  TempDir dir;
  const auto disk = dir / "disk.vhdx";
  ASSERT_TRUE(make_image(vhdx_kind, disk, "8M"));
  ASSERT_EQ(::chmod(disk.c_str(), 0444), 0);
  // The child may run as another user and must still be able to pass through the folder, or the
  // read-only open would fail too.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::alarm(20);
    // The group goes first, because after setuid the process may no longer change it. Exit status
    // 2 tells the parent to skip the test.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    PortableBackend api;
    // Braced initializers run left to right, so codes[0] is the read-write open and codes[1] the
    // read-only one.
    std::uint32_t codes[2] = {open_disk(api, disk, false).code, open_disk(api, disk, true).code};
    ::_exit(::write(pipe_fds[1], codes, sizeof codes) == sizeof codes ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::uint32_t codes[2] = {~0u, ~0u};
  // The parent has closed its own write end, so a child that dies without writing gives 0 here
  // instead of a read that blocks for good.
  const ssize_t got = ::read(pipe_fds[0], codes, sizeof codes);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Comes before the check of the byte count, since a child that could not drop its privileges has
  // written nothing.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop privileges here";
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof codes));
  EXPECT_EQ(codes[0], vp::ERROR_ACCESS_DENIED);
  EXPECT_EQ(codes[1], vp::ERROR_SUCCESS);  // reading it is allowed
}

}  // namespace
}  // namespace vdiskd::testing
