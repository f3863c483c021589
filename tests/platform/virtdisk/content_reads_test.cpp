// The VirtDisk backend as a content answer uses it: the disk opened, its reader made (the disk
// attached, the device opened), moved to each range and read through the answer's buffer, then
// released. What the api makes of the bytes and the errors is tested over a fake disk
// (tests/api/content_test.cpp).

#include "platform/virtdisk/virtdisk_backend.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "support/scripted_platform.h"
// Last: on Windows its typed constants replace the SDK's macros of the same names.
#include "platform/error_codes.h"

namespace vdiskd::platform::virtdisk {
namespace {

using testing::ScriptedPlatform;
namespace p = vdiskd::platform;

// Detached as the last reader goes, so that a test sees the release of each request.
VirtDiskOptions zero_grace() {
  VirtDiskOptions options;
  options.attachment_grace = std::chrono::milliseconds{0};
  return options;
}

constexpr std::size_t answer_chunk = 16384;  // the content answer's own buffer

struct Delivered {
  std::string bytes;
  std::optional<std::string> error;  // of the step that failed: open, reader, a move or a read
};

// A content answer's disk and reader, made before its body is pulled; or why they could not be.
struct Opened {
  std::unique_ptr<vdisk::Disk> disk;
  std::unique_ptr<vdisk::GuestReader> reader;
  std::optional<std::string> error;
};

Opened open_reader(const VirtDiskBackend& backend, std::string_view path) {
  Opened out;
  auto disk = backend.open(path, vdisk::Access::read_only);
  if (!disk) return {nullptr, nullptr, vdisk::to_text(disk.error())};
  out.disk = std::move(*disk);
  auto reader = out.disk->guest_reader();
  if (!reader) return {nullptr, nullptr, vdisk::to_text(reader.error())};
  out.reader = std::move(*reader);
  return out;
}

// What a content answer asks of its reader for `ranges`: moved to each range in turn and told its
// length, the bytes pulled through a buffer of the answer's size (or the reader's own read size),
// each read asking for no more than is left of its range, until the reader ends. The reader and
// then the disk are released at the end.
Delivered deliver(Opened opened, const vdisk::RangeList& ranges) {
  if (opened.error) return {{}, opened.error};
  Delivered out;
  auto& r = *opened.reader;
  std::string buffer(r.free_read_size().value_or(answer_chunk), '\0');
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (auto moved = r.seek(ranges[i].offset); !moved) return {out.bytes, vdisk::to_text(moved.error())};
    r.will_read(ranges[i].length);
    std::uint64_t left = ranges[i].length;
    const bool last = i + 1 == ranges.size();
    while (left > 0 || last) {  // the last range asks even for 0 bytes: the reader's end is the answer's
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      auto got = r.read(std::span<char>(buffer.data(), n));
      if (!got) return {out.bytes, vdisk::to_text(got.error())};
      if (*got == 0) return out;  // the end of the disk ends the answer
      out.bytes.append(buffer.data(), *got);
      left -= *got;
    }
  }
  return out;
}

Delivered read_as_an_answer(const VirtDiskBackend& backend, std::string_view path, const vdisk::RangeList& ranges) {
  return deliver(open_reader(backend, path), ranges);
}

std::string expected_bytes(const ScriptedPlatform& platform, const vdisk::RangeList& ranges) {
  std::string out;
  for (auto [offset, length] : ranges) out += platform.device_bytes(offset, length);
  return out;
}

// The request's own handle answers the open; a second one, opened for the attachment, attaches
// the disk once its size is known. The device handle is closed before the attaching handle, whose
// close detaches the disk: a detach needs every other handle of the disk closed.
TEST(ContentReads, OpeningStepsAndReleaseOrder) {
  ScriptedPlatform platform;
  platform.virtual_size = 2 << 20;
  VirtDiskBackend backend{platform, zero_grace()};
  auto delivered = read_as_an_answer(backend, "C:\\d", {{0, 10}, {1048576, 10}});
  EXPECT_FALSE(delivered.error) << *delivered.error;
  EXPECT_EQ(delivered.bytes, expected_bytes(platform, {{0, 10}, {1048576, 10}}));
  EXPECT_EQ(platform.events,
            (std::vector<std::string>{"open", "create_file image", "file id", "close image file", "privilege", "open",
                                      "info 1", "attach", "physical_path", "create_file", "ioctl", "close disk",
                                      "seek 0", "read 4096", "seek 1048576", "read 4096", "close device",
                                      "close disk"}));
  EXPECT_TRUE(platform.faults.empty()) << platform.faults.front();
  EXPECT_FALSE(platform.attached());
  EXPECT_EQ(platform.opens.at(0).parameters.Version3.ReadOnly, 1);
  EXPECT_EQ(platform.opens.at(1).parameters.Version3.ReadOnly, 1);
  // The image file for its identity (attributes only), then the device.
  EXPECT_EQ(platform.create_files.at(0).name, std::u16string(u"C:\\d") + u'\0');
  EXPECT_EQ(platform.create_files.at(0).access, 0x80u);
  const auto& create = platform.create_files.at(1);
  EXPECT_EQ(create.name, platform.physical_path + u'\0');
  EXPECT_EQ(create.access, 0x80000000u);  // GENERIC_READ
  EXPECT_EQ(create.share, 0x7u);
  EXPECT_EQ(create.disposition, 3u);      // OPEN_EXISTING
  EXPECT_EQ(create.flags, 0u);
  EXPECT_FALSE(create.security_given);
  EXPECT_FALSE(create.template_given);
}

// The device is read in aligned spans of whole 4096-byte blocks that cover what is left of the
// range being read (up to 1 MiB a read), not bound to the answer's 16384-byte buffer; bytes left
// in the buffer serve the next reads.
TEST(ContentReads, ReadSizesFollowTheBufferAndTheRanges) {
  struct Case {
    const char* name;
    vdisk::RangeList ranges;
    std::vector<p::DWORD> reads;
    std::vector<std::uint64_t> seeks;
  };
  const Case cases[] = {
      {"0:40000", {{0, 40000}}, {40960}, {0}},
      {"0:10000,20000:10000", {{0, 10000}, {20000, 10000}}, {12288, 16384}, {0, 16384}},
      {"1:3", {{1, 3}}, {4096}, {0}},
      {"4095:2", {{4095, 2}}, {8192}, {0}},
      {"5:16384", {{5, 16384}}, {20480}, {0}},
      {"0:1048576", {{0, 1048576}}, {1048576}, {0}},
      {"0:512,100:50", {{0, 512}, {100, 50}}, {4096}, {0}},  // the second range lies in the buffer already
      {"7:0", {{7, 0}}, {}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPlatform platform;
    VirtDiskBackend backend{platform, zero_grace()};
    auto delivered = read_as_an_answer(backend, "C:\\d", c.ranges);
    EXPECT_FALSE(delivered.error) << *delivered.error;
    EXPECT_EQ(platform.read_sizes, c.reads);
    EXPECT_EQ(platform.seeks, c.seeks);
  }
}

TEST(ContentReads, EmptyListOpensAttachesAndReleasesWithoutReading) {
  ScriptedPlatform platform;
  VirtDiskBackend backend{platform, zero_grace()};
  auto delivered = read_as_an_answer(backend, "C:\\d", {});
  EXPECT_EQ(delivered.bytes, "");
  EXPECT_EQ(platform.events,
            (std::vector<std::string>{"open", "create_file image", "file id", "close image file", "privilege", "open",
                                      "info 1", "attach", "physical_path", "create_file", "ioctl", "close disk",
                                      "close device", "close disk"}));
}

// A range past the end of the disk ends the bytes short; the device is never asked for bytes past
// its end, which it would refuse.
TEST(ContentReads, RangesPastTheEndEndTheBytesShort) {
  ScriptedPlatform platform;
  platform.virtual_size = 1024;
  VirtDiskBackend backend{platform, zero_grace()};
  auto delivered = read_as_an_answer(backend, "C:\\d", {{900, 200}, {0, 10}});
  EXPECT_FALSE(delivered.error) << *delivered.error;
  EXPECT_EQ(delivered.bytes, platform.device_bytes(900, 124));
  EXPECT_EQ(platform.read_sizes, std::vector<p::DWORD>{1024});
  EXPECT_TRUE(platform.open_handles.empty());
}

// The last sectors of a disk whose size is no multiple of 4096 are read in whole sectors up to
// the end, never in a 4096-byte span that runs past it.
TEST(ContentReads, TheLastSectorsOfADiskAreRead) {
  struct Case {
    std::uint64_t size;
    vdisk::VirtualDiskChangeRange range;
    std::pair<std::uint64_t, std::uint64_t> bytes;
    std::vector<p::DWORD> reads;
  };
  const Case cases[] = {
      {(1 << 20) + 512, {1048576, 512}, {1048576, 512}, {512}},
      {(1 << 20) + 512, {1048000, 1088}, {1048000, 1088}, {4608}},
      {(1 << 20) + 3584, {1040384, 11776}, {1040384, 11776}, {11776}},
      {(1 << 20) + 512, {1048577, 600}, {1048577, 511}, {512}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range.offset);
    ScriptedPlatform platform;
    platform.virtual_size = c.size;
    VirtDiskBackend backend{platform, zero_grace()};
    auto delivered = read_as_an_answer(backend, "C:\\d", {c.range});
    EXPECT_FALSE(delivered.error) << *delivered.error;
    EXPECT_EQ(delivered.bytes, platform.device_bytes(c.bytes.first, c.bytes.second));
    EXPECT_EQ(platform.read_sizes, c.reads);
  }
}

// A failed move or read of the device is reported with the call and its OS error.
TEST(ContentReads, DeviceFailuresWhileReadingNameTheCall) {
  ScriptedPlatform platform;
  platform.virtual_size = 4 << 20;
  VirtDiskBackend backend{platform, zero_grace()};
  auto disk = backend.open("C:\\d", vdisk::Access::read_only);
  ASSERT_TRUE(disk);
  auto reader = (*disk)->guest_reader();
  ASSERT_TRUE(reader);
  char buffer[100];
  ASSERT_TRUE((*reader)->seek(0));
  ASSERT_EQ((*reader)->read(buffer).value(), 100u);
  platform.seek_error = p::ERROR_NEGATIVE_SEEK;
  auto moved = (*reader)->seek(1048576);
  ASSERT_FALSE(moved);
  EXPECT_EQ(vdisk::to_text(moved.error()),
            "SetFilePointerEx failed: OS error 131 (an attempt was made to move the file pointer before the beginning of "
            "the file)");
  platform.seek_error = 0;
  platform.fail_read_number = platform.read_sizes.size();
  ASSERT_TRUE((*reader)->seek(2097152));  // the position move succeeds this time, the read does not
  auto read = (*reader)->read(buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(vdisk::to_text(read.error()), "ReadFile failed: OS error 30 (the system cannot read from the specified device)");
  reader->reset();
  disk->reset();
  EXPECT_TRUE(platform.open_handles.empty());
}

TEST(ContentReads, FailuresBeforeTheFirstByteNameTheCallAndReleaseEverything) {
  struct Case {
    const char* name;
    std::function<void(ScriptedPlatform&)> setup;
    std::string report;
  };
  const Case cases[] = {
      {"open refused", [](ScriptedPlatform& s) { s.open_result = 32; }, "VirtualDiskError { result: 32 }"},
      {"attach fails", [](ScriptedPlatform& s) { s.attach_result = 5; }, "VirtualDiskError { result: 5 }"},
      {"physical path fails", [](ScriptedPlatform& s) { s.physical_path_result = 122; },
       "VirtualDiskError { result: 122 }"},
      {"physical path undecodable", [](ScriptedPlatform& s) { s.physical_path = std::u16string(1, char16_t(0xD801)); },
       "UTF-16"},
      {"device does not open", [](ScriptedPlatform& s) { s.create_file_error = 1167; }, "CreateFileW failed: OS error 1167"},
      {"first position move fails", [](ScriptedPlatform& s) { s.seek_error = 131; },
       "SetFilePointerEx failed: OS error 131"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPlatform platform;
    c.setup(platform);
    VirtDiskBackend backend{platform, zero_grace()};
    auto delivered = read_as_an_answer(backend, "C:\\d", {{0, 512}});
    ASSERT_TRUE(delivered.error);
    EXPECT_NE(delivered.error->find(c.report), std::string::npos) << *delivered.error;
    EXPECT_EQ(delivered.bytes, "");
    EXPECT_TRUE(platform.open_handles.empty());
    EXPECT_TRUE(platform.read_sizes.empty());
  }
}

// Answers that run at once, each with its reader made before any body is pulled.
std::vector<Delivered> at_once(const VirtDiskBackend& backend, const std::vector<std::pair<std::string, vdisk::RangeList>>& asks) {
  std::vector<Delivered> delivered(asks.size());
  // A latch of a mutex and a condition variable rather than std::barrier, whose wait libstdc++
  // builds on atomic waits that can miss a wake-up on Windows hosts without futexes.
  std::mutex mutex;
  std::condition_variable all_opened;
  std::size_t opened_count = 0;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < asks.size(); ++i)
    threads.emplace_back([&, i] {
      Opened opened = open_reader(backend, asks[i].first);
      {
        std::unique_lock lock(mutex);
        if (++opened_count == asks.size()) all_opened.notify_all();
        all_opened.wait(lock, [&] { return opened_count == asks.size(); });
      }
      delivered[i] = deliver(std::move(opened), asks[i].second);
    });
  for (auto& thread : threads) thread.join();
  return delivered;
}

// A backup reads one disk over several connections: the image is attached once for all of them,
// each reads through a device handle of its own, and the disk is detached once the last device
// handle is closed. The same file named in other spellings shares the attachment too.
TEST(ContentReads, ReadersOfOneDiskAtOnceShareOneAttachment) {
  ScriptedPlatform platform;
  platform.virtual_size = (1 << 20) + 512;
  platform.same_file_as[u"c:/vms/DISK.vhdx"] = u"C:\\VMs\\disk.vhdx";
  platform.same_file_as[u"C:\\VMs\\.\\disk.vhdx"] = u"C:\\VMs\\disk.vhdx";
  VirtDiskBackend backend{platform, zero_grace()};
  const std::string spellings[] = {"C:\\VMs\\disk.vhdx", "c:/vms/DISK.vhdx", "C:\\VMs\\.\\disk.vhdx"};
  constexpr std::size_t readers = 8;
  std::vector<std::pair<std::string, vdisk::RangeList>> asks;
  for (std::size_t i = 0; i < readers; ++i) asks.push_back({spellings[i % 3], {{i * 4099, 5000}, {1048576, 512}}});
  auto delivered = at_once(backend, asks);
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(delivered[i].error) << *delivered[i].error;
    EXPECT_EQ(delivered[i].bytes, expected_bytes(platform, asks[i].second));
  }
  EXPECT_EQ(platform.attaches.size(), 1u);
  EXPECT_EQ(platform.create_files.size(), 16u);  // the image file for its identity, the device
  EXPECT_TRUE(platform.faults.empty()) << platform.faults.front();
  EXPECT_FALSE(platform.attached());
  EXPECT_TRUE(platform.open_handles.empty());
  EXPECT_EQ(platform.events.back(), "close disk");

  // Attached anew once the last one let it go.
  EXPECT_FALSE(read_as_an_answer(backend, "C:\\VMs\\disk.vhdx", {{0, 512}}).error);
  EXPECT_EQ(platform.attaches.size(), 2u);
}

// One refused attach answers every reader that waited for it; nothing stays attached or open.
TEST(ContentReads, ARefusedAttachReachesEveryReaderWaitingForIt) {
  ScriptedPlatform platform;
  platform.hold_by_running_vm(ScriptedPlatform::RunningVm::attach_refused);
  VirtDiskBackend backend{platform, zero_grace()};
  constexpr std::size_t requests = 4;
  // The first attach answers once every request has opened its disk and is waiting for it.
  platform.during_attach = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (platform.open_count() < requests + 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  auto delivered = at_once(backend, std::vector<std::pair<std::string, vdisk::RangeList>>(requests, {"C:\\d", {{0, 512}}}));
  EXPECT_EQ(platform.attaches.size(), 1u);
  for (const auto& d : delivered) {
    ASSERT_TRUE(d.error);
    EXPECT_NE(d.error->find("AttachVirtualDisk failed: VirtualDiskError { result: 32 }"), std::string::npos) << *d.error;
  }
  EXPECT_TRUE(platform.open_handles.empty());
}

// The disk of a running virtual machine is held by the VM: the error is "in use", named by the
// refused call with the platform's code and its message.
TEST(ContentReads, ARunningVirtualMachinesDiskIsInUse) {
  struct Case {
    ScriptedPlatform::RunningVm where;
    std::string call;
  };
  for (const Case& c : {Case{ScriptedPlatform::RunningVm::open_refused, "OpenVirtualDisk"},
                        Case{ScriptedPlatform::RunningVm::attach_refused, "AttachVirtualDisk"}}) {
    SCOPED_TRACE(c.call);
    ScriptedPlatform platform;
    platform.hold_by_running_vm(c.where);
    VirtDiskBackend backend{platform, zero_grace()};
    std::optional<vdisk::DiskError> error;
    {
      auto disk = backend.open("C:\\VMs\\running.vhdx", vdisk::Access::read_only);
      if (!disk) error = disk.error();
      else if (auto reader = (*disk)->guest_reader(); !reader) error = reader.error();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, vdisk::DiskErrorKind::in_use);
    EXPECT_EQ(vdisk::to_text(*error), c.call +
                                          " failed: VirtualDiskError { result: 32 } (the process cannot access the file "
                                          "because it is being used by another process)");
    EXPECT_FALSE(platform.attached());
    EXPECT_TRUE(platform.open_handles.empty());
  }
}

}  // namespace
}  // namespace vdiskd::platform::virtdisk
