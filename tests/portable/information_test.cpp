// PortableApi on real images: opening and its codes, the information versions a client asks for
// (with the buffer-growth answer), and the files and folders the failures name.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "portable_support.h"
#include "support/vhdx_writer.h"

namespace vdiskd::testing {
namespace {

class ImageInformation : public ::testing::TestWithParam<ImageKind> {};

TEST_P(ImageInformation, SizeAnswersAtOnceAndNoParentIsInvalidType) {
  TempDir dir;
  const auto disk = dir / (std::string("disk.") + GetParam().name);
  ASSERT_TRUE(make_image(GetParam(), disk, "64M"));
  PortableApi api;
  auto opened = open_disk(api, disk, true);
  ASSERT_EQ(opened.code, vp::ERROR_SUCCESS);

  Information size = get_information(api, opened.handle.get(), vp::GET_VIRTUAL_DISK_INFO_SIZE);
  ASSERT_EQ(size.code, vp::ERROR_SUCCESS);
  EXPECT_EQ(size.calls, 1);
  EXPECT_EQ(size.u64(8), 64 * mib);

  Information parent = get_information(api, opened.handle.get(), vp::GET_VIRTUAL_DISK_INFO_PARENT_LOCATION);
  EXPECT_EQ(parent.code, vp::ERROR_VHD_INVALID_TYPE);

  // Tracking off: not enabled, an empty id, and the 32-byte buffer is room enough.
  Information state = get_information(api, opened.handle.get(), vp::GET_VIRTUAL_DISK_INFO_CHANGE_TRACKING_STATE);
  ASSERT_EQ(state.code, vp::ERROR_SUCCESS);
  EXPECT_EQ(state.calls, 1);
  EXPECT_EQ(state.u32(8), 0u);   // Enabled
  EXPECT_EQ(state.u32(12), 0u);  // NewerChanges
  EXPECT_EQ(state.text(vp::most_recent_id_offset), "");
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
    p.linkage = vhdx_test_guid(0xB0);
    p.relative_path = ".\\" + long_name;
    p.absolute_win32_path = "C:\\VMs\\" + long_name;
    std::filesystem::rename(dir / "base.vhdx", dir / long_name);
    VhdxWriter(8 * mib).parent(p).data_write_guid(vhdx_test_guid(0xC1)).write(dir / "child.vhdx");
  }
  TempDir dir;
  // Long enough that the answer needs more than the 32-byte first buffer.
  const std::string long_name = "a-parent-disk-with-a-rather-long-name.vhdx";
};

TEST_F(ParentFixture, ResolvedParentNeedsTheGrowthAnswerThenGivesTheParentsPath) {
  PortableApi api;
  auto opened = open_disk(api, dir / "child.vhdx", true);
  ASSERT_EQ(opened.code, vp::ERROR_SUCCESS);
  Information info = get_information(api, opened.handle.get(), vp::GET_VIRTUAL_DISK_INFO_PARENT_LOCATION);
  ASSERT_EQ(info.code, vp::ERROR_SUCCESS);
  const std::string expected = (dir / long_name).string();
  // Exactly the size the answer needs: the header up to the buffer, the path and its 0 unit.
  ASSERT_EQ(info.sizes_asked.size(), 1u);
  EXPECT_EQ(info.sizes_asked[0], vp::parent_location_buffer_offset + (expected.size() + 1) * 2);
  EXPECT_EQ(info.calls, 2);
  EXPECT_EQ(info.u32(8), 1u);  // ParentResolved
  EXPECT_EQ(info.text(vp::parent_location_buffer_offset), expected);
}

TEST_F(ParentFixture, InformationOnlyOpenListsTheStoredPathsOneAfterAnother) {
  PortableApi api;
  auto opened = open_disk(api, dir / "child.vhdx", true, /*info_only=*/true);
  ASSERT_EQ(opened.code, vp::ERROR_SUCCESS);
  Information info = get_information(api, opened.handle.get(), vp::GET_VIRTUAL_DISK_INFO_PARENT_LOCATION);
  ASSERT_EQ(info.code, vp::ERROR_SUCCESS);
  EXPECT_EQ(info.u32(8), 0u);  // ParentResolved
  std::u16string units = info.units(vp::parent_location_buffer_offset);
  const std::u16string relative = vp::to_wide(".\\" + long_name), absolute = vp::to_wide("C:\\VMs\\" + long_name);
  EXPECT_EQ(units, relative + u'\0' + absolute + u'\0' + u'\0');
  EXPECT_EQ(info.text(vp::parent_location_buffer_offset), ".\\" + long_name);  // what a client keeps
}

TEST(OpenCodes, EachFailureNamesWhatIsWrong) {
  TempDir dir;
  dir.write("notes.txt", std::string(4096, 'x'));
  std::filesystem::create_directories(dir / "folder.vhdx");
  struct Case {
    const char* name;
    std::filesystem::path path;
    bool read_only;
    vp::DWORD code;
  };
  const Case cases[] = {
      {"missing file", dir / "absent.vhdx", true, vp::ERROR_FILE_NOT_FOUND},
      {"missing folder", dir / "no-such-folder" / "disk.vhdx", true, vp::ERROR_PATH_NOT_FOUND},
      {"a file on the way", dir / "notes.txt" / "disk.vhdx", true, vp::ERROR_PATH_NOT_FOUND},
      {"a folder", dir / "folder.vhdx", true, vp::ERROR_ACCESS_DENIED},
      {"no virtual disk", dir / "notes.txt", true, vp::ERROR_VIRTDISK_NOT_VIRTUAL_DISK},
      {"empty path", "", true, vp::ERROR_PATH_NOT_FOUND},
  };
  PortableApi api;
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
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::alarm(20);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    PortableApi api;
    std::uint32_t codes[2] = {open_disk(api, disk, false).code, open_disk(api, disk, true).code};
    ::_exit(::write(pipe_fds[1], codes, sizeof codes) == sizeof codes ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  std::uint32_t codes[2] = {~0u, ~0u};
  const ssize_t got = ::read(pipe_fds[0], codes, sizeof codes);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop privileges here";
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof codes));
  EXPECT_EQ(codes[0], vp::ERROR_ACCESS_DENIED);
  EXPECT_EQ(codes[1], vp::ERROR_SUCCESS);  // reading it is allowed
}

}  // namespace
}  // namespace vdiskd::testing
