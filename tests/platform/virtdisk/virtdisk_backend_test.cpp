// The VirtDisk backend against the rules of the documented API that the scripted VirtDisk keeps:
// what "*" is answered from, which files share an attachment, which paths are opened at all,
// how long an attachment lasts, how the device is read, and what a running virtual machine's
// disk answers.

#include "platform/virtdisk/virtdisk_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/error_codes.h"
#include "support/scripted_platform.h"
#include "support/vhdx_writer.h"

namespace vdiskd::platform::virtdisk {
namespace {

using testing::ScriptedPlatform;
namespace p = vdiskd::platform;
using namespace std::chrono_literals;

VirtDiskOptions with_grace(std::chrono::milliseconds grace) {
  VirtDiskOptions options;
  options.attachment_grace = grace;
  options.reattach_pause = 1ms;
  return options;
}

std::unique_ptr<vdisk::Disk> open_read_only(const VirtDiskBackend& backend, std::string_view path) {
  auto disk = backend.open(path, vdisk::Access::read_only);
  EXPECT_TRUE(disk) << path;
  return disk ? std::move(*disk) : nullptr;
}

// Reads `length` bytes at `offset` through a reader of its own, as one content answer does.
std::string read_through(vdisk::Disk& disk, std::uint64_t offset, std::size_t length) {
  auto reader = disk.guest_reader();
  if (!reader) return "failed: " + vdisk::to_text(reader.error());
  if (!(*reader)->seek(offset)) return "seek failed";
  (*reader)->will_read(length);
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    auto n = (*reader)->read(std::span<char>(out.data() + got, length - got));
    if (!n) return "read failed: " + vdisk::to_text(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

// --- "*" ---------------------------------------------------------------------------------

// QueryChangesVirtualDisk knows no id "*": the image's own block tables answer it, and a file
// that cannot be read answers the whole disk.
TEST(VirtDiskBackendStar, AnsweredFromTheImagesTablesNeverByThePlatform) {
  // A folder of its own on every host the suite runs on (Windows too, where no mkdtemp exists).
  const auto folder = std::filesystem::temp_directory_path() /
                      ("vdiskd-star-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(folder);
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } cleanup{folder};
  const auto file = folder / "disk.vhdx";
  {
    testing::VhdxWriter writer(8 << 20);
    writer.full_block(1, "data").full_block(2, "more").zero_block(5);
    std::ofstream(file, std::ios::binary) << writer.build();
  }
  ScriptedPlatform api;
  api.virtual_size = 8 << 20;
  api.rct_id = u"rct:1";
  VirtDiskOptions options = with_grace(0ms);
  options.image_file = [&](std::string_view path) {
    return path == "C:\\VMs\\disk.vhdx" ? file : folder / "absent.vhdx";
  };
  VirtDiskBackend backend(api, options);

  auto disk = open_read_only(backend, "C:\\VMs\\disk.vhdx");
  auto ranges = disk->changes_since("*", 0, 8 << 20);
  ASSERT_TRUE(ranges);
  EXPECT_EQ(*ranges, (vdisk::RangeList{{1 << 20, 2 << 20}}));
  EXPECT_EQ(disk->changes_since("*", (2 << 20) + 4096, 1 << 20).value(),
            (vdisk::RangeList{{(2 << 20) + 4096, (1 << 20) - 4096}}));
  EXPECT_TRUE(api.changes.empty());

  auto locked = open_read_only(backend, "C:\\VMs\\running.vhdx");
  EXPECT_EQ(locked->changes_since("*", 0, 8 << 20).value(), (vdisk::RangeList{{0, 8 << 20}}));
  EXPECT_TRUE(api.changes.empty());

  // A real id goes to the platform; one it does not know fails with its code.
  EXPECT_TRUE(disk->changes_since("rct:1", 0, 8 << 20));
  auto unknown = disk->changes_since("rct:0", 0, 8 << 20);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, p::ERROR_VHD_MISSING_CHANGE_TRACKING_INFORMATION);
  EXPECT_EQ(unknown.error().kind, vdisk::DiskErrorKind::unknown_change_id);
}

// --- attachments by file identity --------------------------------------------------------

// Two files whose names differ only in case (a case-sensitive folder) are two disks; two
// spellings of one file are one.
TEST(VirtDiskBackendAttachments, SharedByTheFilesIdentityNotByItsName) {
  ScriptedPlatform api;
  api.same_file_as[u"c:/vms/DISK.vhdx"] = u"C:\\VMs\\disk.vhdx";
  VirtDiskBackend backend(api, with_grace(0ms));
  auto a = open_read_only(backend, "C:\\VMs\\disk.vhdx");
  auto b = open_read_only(backend, "C:\\VMs\\Disk.vhdx");
  auto same = open_read_only(backend, "c:/vms/DISK.vhdx");
  auto ra = a->guest_reader();
  auto rb = b->guest_reader();
  auto rs = same->guest_reader();
  ASSERT_TRUE(ra && rb && rs);
  EXPECT_NE((*ra)->device_path(), (*rb)->device_path());
  EXPECT_EQ((*ra)->device_path(), (*rs)->device_path());
  EXPECT_EQ(api.attaches.size(), 2u);
  EXPECT_TRUE(api.attached(u"C:\\VMs\\Disk.vhdx"));
  ra->reset();
  rb->reset();
  rs->reset();
  EXPECT_FALSE(api.attached());
  EXPECT_TRUE(api.open_handles.empty());
}

// A file system that cannot tell a file's id shares nothing: each reader attaches for itself.
TEST(VirtDiskBackendAttachments, NoFileIdNoSharing) {
  ScriptedPlatform api;
  api.file_ids_refused = true;
  VirtDiskBackend backend(api, with_grace(0ms));
  auto a = open_read_only(backend, "C:\\VMs\\disk.vhdx");
  auto reader = a->guest_reader();
  ASSERT_TRUE(reader);
  auto b = open_read_only(backend, "C:\\VMs\\disk.vhdx");
  auto second = b->guest_reader();
  ASSERT_FALSE(second);  // the image is attached once only
  EXPECT_EQ(second.error().code, p::ERROR_SHARING_VIOLATION);
}

// --- paths -------------------------------------------------------------------------------

// Relative paths (from the service's current folder), device names and UNC paths (a logon to
// the named server with the machine's account) answer as disks that are not there, before
// anything reaches the platform; a UNC path under an admitted share is opened.
TEST(VirtDiskBackendPaths, OnlyAbsoluteLocalPathsAndAdmittedSharesAreOpened) {
  ScriptedPlatform api;
  VirtDiskOptions options = with_grace(0ms);
  options.unc_roots = {"\\\\hv-store\\VMs"};
  VirtDiskBackend backend(api, options);
  for (const char* refused : {"disk.vhdx", "VMs\\disk.vhdx", "C:disk.vhdx", "\\VMs\\disk.vhdx", "/VMs/disk.vhdx",
                              "\\\\attacker\\share\\d.vhdx", "//attacker/share/d.vhdx",
                              "\\\\?\\UNC\\attacker\\share\\d.vhdx", "\\\\.\\C:\\VMs\\d.vhdx",
                              "\\\\?\\GLOBALROOT\\Device\\X\\d.vhdx", "\\\\hv-store\\other\\d.vhdx", ""}) {
    SCOPED_TRACE(refused);
    auto disk = backend.open(refused, vdisk::Access::read_only);
    ASSERT_FALSE(disk);
    EXPECT_EQ(disk.error().kind, vdisk::DiskErrorKind::not_found);
    EXPECT_EQ(disk.error().code, p::ERROR_PATH_NOT_FOUND);
  }
  EXPECT_TRUE(api.opens.empty());
  EXPECT_TRUE(api.network_logons.empty());
  for (const char* opened : {"C:\\VMs\\disk.vhdx", "c:/VMs/disk.vhdx", "\\\\?\\C:\\VMs\\disk.vhdx",
                             "\\\\?\\Volume{0b6a5c3e-1d2f-4a1b-9c3d-2e4f5a6b7c8d}\\disk.vhdx",
                             "\\\\HV-STORE\\vms\\disk.vhdx", "\\\\?\\UNC\\hv-store\\VMs\\disk.vhdx"}) {
    SCOPED_TRACE(opened);
    EXPECT_TRUE(backend.open(opened, vdisk::Access::read_only));
  }
  EXPECT_EQ(api.opens.size(), 6u);
}

// --- grace period and detach -------------------------------------------------------------

// A backup reads chunk after chunk: one attach for all of them, detached once the grace period
// has passed without a reader.
TEST(VirtDiskBackendAttachments, ConsecutiveReadersReuseTheAttachmentUntilTheGracePeriodEnds) {
  ScriptedPlatform api;
  VirtDiskBackend backend(api, with_grace(200ms));
  for (int chunk = 0; chunk < 3; ++chunk) {
    auto disk = open_read_only(backend, "C:\\VMs\\disk.vhdx");
    EXPECT_EQ(read_through(*disk, chunk * 4096, 4096), api.device_bytes(chunk * 4096, 4096));
  }
  EXPECT_EQ(api.attaches.size(), 1u);
  EXPECT_TRUE(api.attached());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (api.attached() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(api.attached());
  EXPECT_TRUE(api.open_handles.empty());
  EXPECT_TRUE(api.faults.empty());
}

// Windows may finish a detach after CloseHandle has returned: an attach refused as in use right
// after our own detach is tried once more.
TEST(VirtDiskBackendAttachments, AnAttachRefusedRightAfterOurDetachIsTriedOnceMore) {
  ScriptedPlatform api;
  api.detach_lag_attaches = 1;
  VirtDiskBackend backend(api, with_grace(0ms));
  for (int round = 0; round < 2; ++round) {
    auto disk = open_read_only(backend, "C:\\VMs\\disk.vhdx");
    EXPECT_EQ(read_through(*disk, 0, 512), api.device_bytes(0, 512)) << round;
  }
  EXPECT_EQ(api.attaches.size(), 3u);  // the first, the refused one, the one more
}

// A change of state needs a read-write open, which an attached image refuses: an attachment
// kept only for its grace period is let go for it.
TEST(VirtDiskBackendAttachments, AReadWriteOpenLetsAnIdleAttachmentGo) {
  ScriptedPlatform api;
  VirtDiskBackend backend(api, with_grace(30s));
  {
    auto disk = open_read_only(backend, "C:\\VMs\\disk.vhdx");
    read_through(*disk, 0, 512);
  }
  ASSERT_TRUE(api.attached());
  auto writable = backend.open("C:\\VMs\\disk.vhdx", vdisk::Access::read_write);
  ASSERT_TRUE(writable);
  EXPECT_FALSE(api.attached());
  EXPECT_TRUE((*writable)->set_tracking(true));
}

// --- the device --------------------------------------------------------------------------

// Reads go through a buffer aligned to the sector size, up to 1 MiB each, and stop where the
// device says it ends.
TEST(VirtDiskBackendDevice, ReadsAreSectorAlignedLargeAndEndWithTheDevice) {
  ScriptedPlatform api;
  api.device_sector_size = 4096;
  api.virtual_size = 4 << 20;
  VirtDiskBackend backend(api, with_grace(0ms));
  auto disk = open_read_only(backend, "C:\\VMs\\disk.vhdx");
  EXPECT_EQ(read_through(*disk, 0, 3 << 20), api.device_bytes(0, 3 << 20));
  EXPECT_EQ(api.read_sizes, (std::vector<p::DWORD>{1 << 20, 1 << 20, 1 << 20}));
  for (auto address : api.read_addresses) EXPECT_EQ(address % 4096, 0u);

  api.device_length = 2 << 20;
  auto shorter = open_read_only(backend, "C:\\VMs\\disk.vhdx");
  EXPECT_EQ(read_through(*shorter, (2 << 20) - 4096, 8192).size(), 4096u);
  EXPECT_TRUE(api.faults.empty());
}

// --- the platform ------------------------------------------------------------------------

// AttachVirtualDisk needs SeManageVolumePrivilege enabled: the backend enables it before the
// first attach, once.
TEST(VirtDiskBackendPlatform, ThePrivilegeIsEnabledBeforeTheFirstAttach) {
  ScriptedPlatform api;
  VirtDiskBackend backend(api, with_grace(0ms));
  for (int round = 0; round < 2; ++round) {
    auto disk = open_read_only(backend, "C:\\VMs\\disk.vhdx");
    EXPECT_EQ(read_through(*disk, 0, 512), api.device_bytes(0, 512));
  }
  const auto privilege = std::find(api.events.begin(), api.events.end(), "privilege");
  ASSERT_NE(privilege, api.events.end());
  EXPECT_LT(privilege - api.events.begin(), std::find(api.events.begin(), api.events.end(), "attach") - api.events.begin());
  EXPECT_EQ(std::count(api.events.begin(), api.events.end(), "privilege"), 1);

  ScriptedPlatform without;
  without.holds_manage_volume = false;
  VirtDiskBackend refused(without, with_grace(0ms));
  auto disk = open_read_only(refused, "C:\\VMs\\disk.vhdx");
  EXPECT_EQ(read_through(*disk, 0, 512),
            "failed: AttachVirtualDisk failed: VirtualDiskError { result: 1314 } (a required privilege is not held by "
            "the client)");
}

// A running virtual machine holds its disk: the questions are answered through an open for
// information only; reading the bytes needs the full open and is refused.
TEST(VirtDiskBackendPlatform, ARunningMachinesDiskAnswersQuestionsButNotContent) {
  ScriptedPlatform api;
  api.hold_by_running_vm(ScriptedPlatform::RunningVm::open_refused);
  api.rct_id = u"rct:1";
  VirtDiskBackend backend(api, with_grace(0ms));
  auto disk = open_read_only(backend, "C:\\VMs\\running.avhdx");
  ASSERT_TRUE(disk);
  ASSERT_EQ(api.opens.size(), 2u);
  EXPECT_EQ(api.opens[0].parameters.Version3.GetInfoOnly, 0);
  EXPECT_EQ(api.opens[1].parameters.Version3.GetInfoOnly, 1);
  EXPECT_EQ(disk->virtual_size().value(), api.virtual_size);
  EXPECT_TRUE(disk->tracking_state());
  EXPECT_TRUE(disk->changes_since("rct:1", 0, api.virtual_size));
  EXPECT_EQ(read_through(*disk, 0, 512).substr(0, 37), "failed: OpenVirtualDisk failed: Virtu");

  // A change of state is never made through an information-only handle.
  auto writable = backend.open("C:\\VMs\\running.avhdx", vdisk::Access::read_write);
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error().code, p::ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(api.open_handles.size() == 1);
}

// Without virtdisk.dll every call fails with the loader's code, which answers as an
// unexpected failure.
TEST(VirtDiskBackendPlatform, AMissingVirtDiskFailsEveryOpenWithTheLoadersCode) {
  ScriptedPlatform api;
  api.virtdisk_missing = true;
  VirtDiskBackend backend(api);
  auto disk = backend.open("C:\\VMs\\disk.vhdx", vdisk::Access::read_only);
  ASSERT_FALSE(disk);
  EXPECT_EQ(disk.error().code, p::ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(vdisk::to_text(disk.error()),
            "OpenVirtualDisk failed: VirtualDiskError { result: 126 } (the specified module could not be found)");
}

}  // namespace
}  // namespace vdiskd::platform::virtdisk
