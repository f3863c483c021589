// Attached disks read as devices: the guest view through CreateFileW, SetFilePointerEx and
// ReadFile, the end of the attachment with the disk handle, and nothing left open afterwards.

#include <gtest/gtest.h>

#include "portable_support.h"

namespace vdiskd::testing {
namespace {

constexpr vp::DWORD share_all = vp::FILE_SHARE_READ | vp::FILE_SHARE_WRITE | vp::FILE_SHARE_DELETE;

// The attach and physical-path calls exactly as the content route makes them.
std::string attach_and_name(PortableApi& api, vp::HANDLE disk) {
  vp::ATTACH_VIRTUAL_DISK_PARAMETERS parameters{};
  parameters.Version = vp::ATTACH_VIRTUAL_DISK_VERSION_1;
  const vp::DWORD rc = api.AttachVirtualDisk(
      disk, nullptr, vp::ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY | vp::ATTACH_VIRTUAL_DISK_FLAG_NO_DRIVE_LETTER, 0,
      &parameters, nullptr);
  if (rc != 0) return "attach failed: " + std::to_string(rc);
  std::vector<char16_t> buffer(1024, u'\0');
  vp::ULONG size = 2048;
  if (api.GetVirtualDiskPhysicalPath(disk, &size, buffer.data()) != 0) return "no physical path";
  return vp::from_wide(vp::wide_until_nul(buffer.data(), buffer.size())).value_or("bad text");
}

vp::HANDLE open_device(PortableApi& api, const std::string& name) {
  std::u16string wide = vp::to_wide(name);
  return api.CreateFileW(wide.c_str(), vp::GENERIC_READ, share_all, nullptr, vp::OPEN_EXISTING, 0, nullptr);
}

bool seek(PortableApi& api, vp::HANDLE device, std::uint64_t offset) {
  vp::LARGE_INTEGER to{static_cast<vp::LONGLONG>(offset)};
  return api.SetFilePointerEx(device, to, nullptr, vp::FILE_BEGIN) == vp::TRUE;
}

// Reads [offset, offset + length) in 16 KiB requests, as the content stream does.
std::string read_range(PortableApi& api, vp::HANDLE device, std::uint64_t offset, std::uint64_t length) {
  std::string out;
  if (!seek(api, device, offset)) return "seek failed";
  std::vector<char> buffer(16384);
  while (out.size() < length) {
    vp::DWORD got = 0;
    const auto want = static_cast<vp::DWORD>(std::min<std::uint64_t>(buffer.size(), length - out.size()));
    if (api.ReadFile(device, buffer.data(), want, &got, nullptr) != vp::TRUE) return "read failed";
    if (got == 0) break;
    out.append(buffer.data(), got);
  }
  return out;
}

class AttachedDevice : public ::testing::TestWithParam<ImageKind> {};

TEST_P(AttachedDevice, ReadsTheGuestViewAsQemuConvertsIt) {
  const ImageKind kind = GetParam();
  TempDir dir;
  const auto disk = dir / (std::string("disk.") + kind.name);
  ASSERT_TRUE(make_image(kind, disk, "24M"));
  ASSERT_TRUE(guest_write(kind, disk, 0x11, 0, 512));
  ASSERT_TRUE(guest_write(kind, disk, 0x22, 3 * mib - 4 * kib, 40 * kib));  // across a block edge
  ASSERT_TRUE(guest_write(kind, disk, 0x33, 24 * mib - 64 * kib, 64 * kib));  // the last bytes
  const std::string raw = guest_view(kind, disk, dir / "raw");
  ASSERT_EQ(raw.size(), 24 * mib);

  PortableApi api;
  auto opened = open_disk(api, disk, true);
  ASSERT_EQ(opened.code, vp::ERROR_SUCCESS);
  const std::string name = attach_and_name(api, opened.handle.get());
  ASSERT_TRUE(name.starts_with("\\\\.\\")) << name;
  vp::HANDLE device = open_device(api, name);
  ASSERT_NE(device, vp::INVALID_HANDLE_VALUE);

  EXPECT_TRUE(read_range(api, device, 0, raw.size()) == raw);
  EXPECT_TRUE(read_range(api, device, 3 * mib - 5000, 50000) == raw.substr(3 * mib - 5000, 50000));
  // At and past the end a read delivers nothing, like the end of a file.
  EXPECT_EQ(read_range(api, device, raw.size() - 100, 16384), raw.substr(raw.size() - 100));
  EXPECT_EQ(read_range(api, device, raw.size() + 4096, 512), "");
  EXPECT_EQ(api.CloseHandle(device), vp::TRUE);
}

INSTANTIATE_TEST_SUITE_P(Qemu, AttachedDevice, ::testing::Values(vhdx_kind, vhd_kind),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Attachment, EndsWithTheDiskHandleWhileTheDeviceHandleStillCloses) {
  TempDir dir;
  const auto disk = dir / "disk.vhdx";
  ASSERT_TRUE(make_image(vhdx_kind, disk, "8M"));
  PortableApi api;
  auto opened = open_disk(api, disk, true);
  ASSERT_EQ(opened.code, vp::ERROR_SUCCESS);
  const std::string name = attach_and_name(api, opened.handle.get());
  vp::HANDLE device = open_device(api, name);
  ASSERT_NE(device, vp::INVALID_HANDLE_VALUE);
  ASSERT_EQ(read_range(api, device, 0, 512), std::string(512, '\0'));

  opened.handle.reset();  // the content stream releases the disk first
  char byte[512];
  vp::DWORD got = 99;
  EXPECT_EQ(api.ReadFile(device, byte, sizeof byte, &got, nullptr), vp::FALSE);
  EXPECT_EQ(api.GetLastError(), vp::ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(open_device(api, name), vp::INVALID_HANDLE_VALUE);  // the name is gone too
  EXPECT_EQ(api.CloseHandle(device), vp::TRUE);
}

TEST(Attachment, OnlyAttachedDevicesOpenAndOnlyForReading) {
  TempDir dir;
  const auto disk = dir / "disk.vhdx";
  ASSERT_TRUE(make_image(vhdx_kind, disk, "8M"));
  PortableApi api;
  auto opened = open_disk(api, disk, true);
  ASSERT_EQ(opened.code, vp::ERROR_SUCCESS);
  std::vector<char16_t> buffer(1024);
  vp::ULONG size = 2048;
  EXPECT_NE(api.GetVirtualDiskPhysicalPath(opened.handle.get(), &size, buffer.data()), vp::ERROR_SUCCESS);

  const std::string name = attach_and_name(api, opened.handle.get());
  std::u16string wide = vp::to_wide(name);
  EXPECT_EQ(api.CreateFileW(wide.c_str(), vp::GENERIC_READ | 0x40000000u, share_all, nullptr, vp::OPEN_EXISTING, 0,
                            nullptr),
            vp::INVALID_HANDLE_VALUE);
  EXPECT_EQ(api.GetLastError(), vp::ERROR_ACCESS_DENIED);
  // A host file is no device of ours, whatever its name.
  EXPECT_EQ(open_device(api, disk.string()), vp::INVALID_HANDLE_VALUE);
  EXPECT_EQ(api.GetLastError(), vp::ERROR_FILE_NOT_FOUND);
}

// Every handle, failures included, gives back its descriptors.
TEST(Release, NoDescriptorOutlivesItsHandle) {
  TempDir dir;
  const auto disk = dir / "disk.vhd";
  ASSERT_TRUE(make_image(vhd_kind, disk, "8M"));
  ASSERT_TRUE(guest_write(vhd_kind, disk, 0x44, 0, 64 * kib));
  PortableApi api;
  const std::size_t before = open_descriptors();
  for (int round = 0; round < 3; ++round) {
    EXPECT_NE(open_disk(api, dir / "absent.vhd", true).code, vp::ERROR_SUCCESS);
    EXPECT_NE(open_disk(api, dir.path(), true).code, vp::ERROR_SUCCESS);
    {
      auto rw = open_disk(api, disk, false);
      ASSERT_EQ(rw.code, vp::ERROR_SUCCESS);
      ASSERT_EQ(set_tracking(api, rw.handle.get(), true), vp::ERROR_SUCCESS);
      const TrackingInfo state = tracking_state(api, rw.handle.get());
      EXPECT_EQ(query_changes(api, rw.handle.get(), state.id).code, vp::ERROR_SUCCESS);
      EXPECT_NE(query_changes(api, rw.handle.get(), "unknown").code, vp::ERROR_SUCCESS);
      ASSERT_EQ(set_tracking(api, rw.handle.get(), false), vp::ERROR_SUCCESS);
    }
    auto opened = open_disk(api, disk, true);
    ASSERT_EQ(opened.code, vp::ERROR_SUCCESS);
    vp::HANDLE device = open_device(api, attach_and_name(api, opened.handle.get()));
    ASSERT_NE(device, vp::INVALID_HANDLE_VALUE);
    EXPECT_EQ(read_range(api, device, 0, 100 * kib).size(), 100 * kib);
    opened.handle.reset();
    api.CloseHandle(device);
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace vdiskd::testing
