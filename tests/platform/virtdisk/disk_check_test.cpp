// The disk check over the VirtDisk backend and the scripted VirtDisk: every step of a backup, the
// attach among them, with the platform's code where one fails.

#include "vdisk/disk_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/virtdisk/virtdisk_backend.h"
#include "support/scripted_platform.h"

namespace vdiskd::vdisk {
namespace {

using testing::ScriptedPlatform;

platform::virtdisk::VirtDiskOptions no_grace() {
  platform::virtdisk::VirtDiskOptions options;
  options.attachment_grace = std::chrono::milliseconds{0};
  return options;
}

TEST(DiskCheck, EveryStepOfABackupOverVirtDisk) {
  ScriptedPlatform api;
  api.virtual_size = (1 << 20) + 512;
  api.parent_units = std::u16string(u"C:\\VMs\\base.vhdx");
  api.rct_enabled = 1;
  api.rct_id = u"rct-7";
  api.changes_replies = {{0, {{0, 4096}, {65536, 512}}, (1 << 20) + 512}};
  platform::virtdisk::VirtDiskBackend backend(api, no_grace());
  DiskCheckReport report = check_disk_steps(backend, "C:\\VMs\\disk.avhdx", true);
  EXPECT_TRUE(report.passed);
  EXPECT_EQ(report.lines,
            "open: ok, read-only (code 0)\n"
            "size: ok, 1049088 bytes (code 0)\n"
            "parent: ok, \"C:\\VMs\\base.vhdx\" (code 0)\n"
            "change tracking: ok, on, newer changes no, most recent id \"rct-7\" (code 0)\n"
            "allocated ranges (changes since *): ok, 1 ranges, 1049088 bytes (the whole disk) (code 0)\n"
            "attach and physical path: ok, attached read-only as \"\\\\.\\PhysicalDrive7\", 1049088 bytes long (code 0)\n"
            "first sector: ok, read 512 bytes at 0 (code 0)\n"
            "last sector: ok, read 512 bytes at 1048576 (code 0)\n"
            "release: ok, device closed, then the disk closed and detached (code 0)\n"
            "every step passed\n");
  EXPECT_TRUE(api.changes.empty());  // "*" is no id of the platform's
  EXPECT_TRUE(api.faults.empty());
  EXPECT_FALSE(api.attached());
  EXPECT_TRUE(api.open_handles.empty());
}

TEST(DiskCheck, AFailedStepNamesTheCallAndItsCode) {
  struct Case {
    const char* name;
    void (*setup)(ScriptedPlatform&);
    std::vector<std::string> lines;  // in this order
  };
  const Case cases[] = {
      // Opened for information only: the questions are answered, the attach's own open is refused.
      {"running VM, open", [](ScriptedPlatform& p) { p.hold_by_running_vm(ScriptedPlatform::RunningVm::open_refused); },
       {"open: ok", "size: ok",
        "attach and physical path: FAILED, OpenVirtualDisk failed: VirtualDiskError { result: 32 } (the process cannot "
        "access the file because it is being used by another process) (code 32)\n",
        "3 steps failed\n"}},
      {"running VM, attach",
       [](ScriptedPlatform& p) { p.hold_by_running_vm(ScriptedPlatform::RunningVm::attach_refused); },
       {"size: ok", "attach and physical path: FAILED, AttachVirtualDisk failed: VirtualDiskError { result: 32 }",
        "first sector: FAILED, not run: no reader (code none)\n", "release: ok", "3 steps failed\n"}},
      {"no device path", [](ScriptedPlatform& p) { p.physical_path_result = 122; },
       {"attach and physical path: FAILED, GetVirtualDiskPhysicalPath failed: VirtualDiskError { result: 122 } (the "
        "data area passed to a system call is too small) (code 122)\n"}},
      {"tracking refused", [](ScriptedPlatform& p) { p.info_results = {0, 0, 0xC03A0015}; },
       {"change tracking: FAILED, VirtualDiskError { result: 3225026581 } (the specified disk is not a virtual disk) "
        "(code 3225026581)\n",
        "allocated ranges (changes since *): ok, 1 ranges", "last sector: ok"}},
      {"parent not found", [](ScriptedPlatform& p) {
         p.parent_units = std::u16string(u"C:\\VMs\\base.vhdx") + u'\0' + u"D:\\base.vhdx";
         p.parent_resolved = false;
       },
       {"parent: FAILED, \"C:\\VMs\\base.vhdx\" is the first of the paths searched for a parent that was not found (code "
        "none)\n"}},
      {"device shorter than the disk", [](ScriptedPlatform& p) { p.device_length = 4096; },
       {"attach and physical path: FAILED, attached read-only as \"\\\\.\\PhysicalDrive7\", but the device is 4096 "
        "bytes long (IOCTL_DISK_GET_LENGTH_INFO), short of the disk's size (code none)\n"}},
      {"unreadable device", [](ScriptedPlatform& p) { p.fail_read_number = 0; },
       {"first sector: FAILED, ReadFile failed: OS error 30 (the system cannot read from the specified device) (code "
        "30)\n",
        "last sector: ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPlatform api;
    c.setup(api);
    platform::virtdisk::VirtDiskBackend backend(api, no_grace());
    DiskCheckReport report = check_disk_steps(backend, "C:\\VMs\\disk.vhdx", true);
    EXPECT_FALSE(report.passed);
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      at = report.lines.find(line, at);
      ASSERT_NE(at, std::string::npos) << "missing " << line << " in\n" << report.lines;
    }
    EXPECT_TRUE(api.open_handles.empty());
    EXPECT_FALSE(api.attached());
  }
}

}  // namespace
}  // namespace vdiskd::vdisk
