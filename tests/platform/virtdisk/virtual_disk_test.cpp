#include "platform/virtdisk/virtual_disk.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/error_codes.h"
#include "platform/virtdisk/virtdisk_backend.h"
#include "support/scripted_platform.h"

namespace vdiskd::platform::virtdisk {
namespace {

using vdisk::VirtualDiskChangeRange;

using testing::ScriptedPlatform;
namespace p = vdiskd::platform;

class VirtualDiskTest : public ::testing::Test {
 protected:
  VirtualDisk open_disk(bool read_only = true) {
    auto disk = VirtualDisk::open(api, "C:\\VMs\\disk.vhdx", read_only);
    EXPECT_TRUE(disk.has_value());
    return std::move(*disk);
  }
  ScriptedPlatform api;
};

TEST_F(VirtualDiskTest, OpenPassesTheFixedParameters) {
  for (bool read_only : {true, false}) {
    api.opens.clear();
    { VirtualDisk disk = open_disk(read_only); }
    ASSERT_EQ(api.opens.size(), 1u);
    const auto& call = api.opens[0];
    EXPECT_EQ(call.type.DeviceId, p::VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN);
    EXPECT_EQ(std::memcmp(&call.type.VendorId, &p::VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT, sizeof(p::GUID)), 0);
    EXPECT_EQ(call.access_mask, 0u);
    EXPECT_EQ(call.flags, 0u);
    EXPECT_EQ(call.parameters.Version, 3u);
    EXPECT_EQ(call.parameters.Version3.GetInfoOnly, 0);
    EXPECT_EQ(call.parameters.Version3.ReadOnly, read_only ? 1 : 0);
    const p::GUID zero{};
    EXPECT_EQ(std::memcmp(&call.parameters.Version3.ResiliencyGuid, &zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(&call.parameters.Version3.SnapshotId, &zero, sizeof zero), 0);
    EXPECT_EQ(call.path, std::u16string(u"C:\\VMs\\disk.vhdx") + u'\0');
  }
}

TEST_F(VirtualDiskTest, PathAboveBmpReachesThePlatformAsASurrogatePair) {
  auto disk = VirtualDisk::open(api, "a\xF0\x9F\x98\x80", true);  // U+1F600
  ASSERT_TRUE(disk);
  EXPECT_EQ(api.opens[0].path, (std::u16string{u'a', char16_t(0xD83D), char16_t(0xDE00), 0}));
}

TEST_F(VirtualDiskTest, ReleaseClosesOnceAndMoveTransfersOwnership) {
  {
    VirtualDisk first = open_disk();
    VirtualDisk second = std::move(first);
    VirtualDisk third = open_disk();
    third = std::move(second);  // closes the disk third held
    EXPECT_EQ(api.open_handles.size(), 1u);
  }
  EXPECT_TRUE(api.open_handles.empty());
  EXPECT_EQ(std::count(api.events.begin(), api.events.end(), "close disk"), 2);
}

TEST_F(VirtualDiskTest, FailedOpenLeavesNothingToClose) {
  api.open_result = p::ERROR_ACCESS_DENIED;
  auto disk = VirtualDisk::open(api, "x", true);
  ASSERT_FALSE(disk);
  EXPECT_EQ(disk.error().result, p::ERROR_ACCESS_DENIED);
  EXPECT_EQ(std::count(api.events.begin(), api.events.end(), "close disk"), 0);
}

TEST_F(VirtualDiskTest, InformationRegrowsWithAFreshZeroFilledBuffer) {
  // 12 bytes before the buffer, then 40001 units with the terminator: more than a path of the
  // longest Windows has, for which the first buffer has room.
  api.parent_units = std::u16string(40000, u'p');
  VirtualDisk disk = open_disk();
  auto parent = disk.get_parent_location();
  ASSERT_TRUE(parent);
  EXPECT_EQ(*parent, std::string(40000, 'p'));
  ASSERT_EQ(api.infos.size(), 2u);
  EXPECT_EQ(api.infos[0].size_in, text_info_buffer_bytes);
  EXPECT_EQ(api.infos[1].size_in, 12u + 40001 * 2);
  for (const auto& call : api.infos) {
    EXPECT_FALSE(call.size_used_given);
    std::uint32_t version;
    std::memcpy(&version, call.buffer_on_entry.data(), 4);
    EXPECT_EQ(version, 3u);
    EXPECT_TRUE(std::all_of(call.buffer_on_entry.begin() + 4, call.buffer_on_entry.end(),
                            [](std::uint8_t b) { return b == 0; }));
  }
}

TEST_F(VirtualDiskTest, InformationFailureOtherThanRoomFailsAtOnce) {
  api.info_results = {p::ERROR_FILE_CORRUPT};
  VirtualDisk disk = open_disk();
  auto size = disk.get_virtual_size();
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().result, p::ERROR_FILE_CORRUPT);
  EXPECT_EQ(api.infos.size(), 1u);
}

// The page does not promise that a refusal for want of room writes back the size needed.
TEST_F(VirtualDiskTest, RoomRefusedWithoutALargerSizeDoublesTheBufferUpToALimit) {
  api.info_results = {p::ERROR_INSUFFICIENT_BUFFER, p::ERROR_INSUFFICIENT_BUFFER};  // no size written back
  VirtualDisk disk = open_disk();
  EXPECT_EQ(disk.get_virtual_size().value(), api.virtual_size);
  ASSERT_EQ(api.infos.size(), 3u);
  EXPECT_EQ(api.infos[1].size_in, 64u);
  EXPECT_EQ(api.infos[2].size_in, 128u);

  api.infos.clear();
  api.info_results = std::deque<p::DWORD>(64, p::ERROR_INSUFFICIENT_BUFFER);
  auto size = disk.get_virtual_size();
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().result, p::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(api.infos.back().size_in, largest_info_buffer_bytes);
}

// ParentResolved FALSE: the buffer holds the paths searched for a parent that was not found.
TEST_F(VirtualDiskTest, ParentLocationTellsAFoundParentFromThePathsSearched) {
  api.parent_units = std::u16string(u"C:\\a.vhdx") + u'\0' + u"D:\\b.vhdx";
  VirtualDisk disk = open_disk();
  EXPECT_EQ(disk.get_parent_paths().value().paths, std::vector<std::string>{"C:\\a.vhdx"});
  EXPECT_TRUE(disk.get_parent_paths().value().resolved);
  api.parent_resolved = false;
  const ParentLocation searched = disk.get_parent_paths().value();
  EXPECT_FALSE(searched.resolved);
  EXPECT_EQ(searched.paths, (std::vector<std::string>{"C:\\a.vhdx", "D:\\b.vhdx"}));
  EXPECT_EQ(disk.get_parent_location().value(), "C:\\a.vhdx");
}

TEST_F(VirtualDiskTest, SizeParentAndChangeTrackingStateAreReadFromTheBuffer) {
  api.virtual_size = 0xFFFFFFFFFFFFFFFFull;
  api.parent_units = std::u16string(u"C:\\base.vhdx") + u'\0' + u"\\\\?\\other.vhdx";
  api.rct_enabled = 2;
  api.rct_newer_changes = 0;
  api.rct_id = u"rct:1";
  VirtualDisk disk = open_disk();
  EXPECT_EQ(disk.get_virtual_size().value(), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(disk.get_parent_location().value(), "C:\\base.vhdx");
  EXPECT_EQ(disk.get_change_tracking_state().value(), (RctInfo{true, false, "rct:1"}));
}

TEST_F(VirtualDiskTest, NoParentIsHandedOnAsTheCode) {
  VirtualDisk disk = open_disk();
  auto parent = disk.get_parent_location();
  ASSERT_FALSE(parent);
  EXPECT_EQ(std::get<VirtualDiskError>(parent.error()).result, p::ERROR_VHD_INVALID_TYPE);
}

TEST_F(VirtualDiskTest, UnpairedSurrogateInPlatformTextIsNotACode) {
  api.rct_id = std::u16string{u'a', char16_t(0xD800), u'b'};
  VirtualDisk disk = open_disk();
  auto state = disk.get_change_tracking_state();
  ASSERT_FALSE(state);
  EXPECT_TRUE(std::holds_alternative<UndecodableText>(state.error()));
}

TEST_F(VirtualDiskTest, SetChangeTrackingStateFillsTheStructure) {
  VirtualDisk disk = open_disk(false);
  ASSERT_TRUE(disk.set_change_tracking_state(true));
  ASSERT_TRUE(disk.set_change_tracking_state(false));
  ASSERT_EQ(api.sets.size(), 2u);
  EXPECT_EQ(api.sets[0].Version, 6u);
  EXPECT_EQ(api.sets[0].ChangeTrackingEnabled, 1);
  EXPECT_EQ(api.sets[1].ChangeTrackingEnabled, 0);
  api.set_result = p::ERROR_ACCESS_DENIED;
  EXPECT_EQ(disk.set_change_tracking_state(true).error().result, p::ERROR_ACCESS_DENIED);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> numbered(std::uint64_t from, std::size_t n) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({(from + i) * 4096, 512});
  return out;
}

TEST_F(VirtualDiskTest, ChangeQueryGathersBatchesFromTheProcessedLength) {
  api.virtual_size = 1'000'000;
  api.rct_id = u"rct:7";
  api.changes_replies = {{0, numbered(0, 100), 400'000}, {0, numbered(100, 100), 350'000},
                         {0, numbered(200, 50), 250'000}};
  VirtualDisk disk = open_disk();
  auto ranges = disk.query_changes("rct:7", 0, 1'000'000);
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->size(), 250u);
  for (std::size_t i = 0; i < 250; ++i) EXPECT_EQ((*ranges)[i], (VirtualDiskChangeRange{i * 4096, 512}));
  ASSERT_EQ(api.changes.size(), 3u);
  const std::uint64_t offsets[] = {0, 400'000, 750'000};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(api.changes[i].offset, offsets[i]);
    EXPECT_EQ(api.changes[i].length, 1'000'000 - offsets[i]);
    EXPECT_EQ(api.changes[i].range_count_in, 100u);
    EXPECT_EQ(api.changes[i].flags, 0u);
    EXPECT_EQ(api.changes[i].id, std::u16string(u"rct:7") + u'\0');
  }
}

TEST_F(VirtualDiskTest, ChangeQueryOutcomes) {
  using Replies = std::deque<ScriptedPlatform::ChangesReply>;
  struct Case {
    const char* name;
    Replies replies;
    std::optional<std::uint32_t> error;  // nothing: success
    std::size_t ranges, calls;
  };
  const Case cases[] = {
      {"empty in one call", {{0, {}, 1000}}, {}, 0, 1},
      {"second call fails and drops the first batch", {{0, numbered(0, 100), 500}, {0xC03A0030, {}, 0}},
       0xC03A0030, 0, 2},
      {"no progress stops", {{0, numbered(0, 3), 0}}, ERROR_INVALID_DATA, 0, 1},
      {"overshoot stops", {{0, {}, 600}, {0, {}, 401}}, ERROR_INVALID_DATA, 0, 2},
      {"more ranges than the batch holds", {{0, numbered(0, 101), 1000}}, ERROR_INVALID_DATA, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPlatform fresh;
    fresh.virtual_size = 1000;
    fresh.rct_id = u"id";
    fresh.changes_replies = c.replies;
    auto disk = VirtualDisk::open(fresh, "d", true);
    auto ranges = disk->query_changes("id", 0, 1000);
    EXPECT_EQ(fresh.changes.size(), c.calls);
    if (c.error) {
      ASSERT_FALSE(ranges);
      EXPECT_EQ(ranges.error().result, *c.error);
    } else {
      ASSERT_TRUE(ranges);
      EXPECT_EQ(ranges->size(), c.ranges);
    }
  }
}

TEST_F(VirtualDiskTest, ChangeQueryOnAnEmptyDiskMakesOneCall) {
  api.virtual_size = 0;
  api.rct_id = u"id";
  VirtualDisk disk = open_disk();
  EXPECT_TRUE(disk.query_changes("id", 0, 0).value().empty());
  EXPECT_EQ(api.changes.size(), 1u);
}

TEST_F(VirtualDiskTest, AttachAndPhysicalPath) {
  api.physical_path = u"\\\\.\\PhysicalDrive3";
  ASSERT_EQ(api.EnablePrivilege(p::SE_MANAGE_VOLUME_NAME_TEXT), 0u);
  VirtualDisk disk = open_disk();
  ASSERT_TRUE(disk.attach());
  ASSERT_EQ(api.attaches.size(), 1u);
  const auto& call = api.attaches[0];
  EXPECT_EQ(call.flags, 0x3u);
  EXPECT_EQ(call.provider_flags, 0u);
  EXPECT_EQ(call.parameters.Version, 1u);
  EXPECT_EQ(call.parameters.Version1.Reserved, 0u);
  EXPECT_FALSE(call.security_descriptor_given);
  EXPECT_FALSE(call.overlapped_given);
  EXPECT_EQ(disk.get_physical_path().value(), "\\\\.\\PhysicalDrive3");
  EXPECT_EQ(api.physical_path_sizes, std::vector<p::ULONG>{2048});

  api.attach_result = p::ERROR_ACCESS_DENIED;
  api.physical_path_result = p::ERROR_INSUFFICIENT_BUFFER;
  EXPECT_EQ(disk.attach().error().result, p::ERROR_ACCESS_DENIED);
  EXPECT_EQ(std::get<VirtualDiskError>(disk.get_physical_path().error()).result, p::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(api.physical_path_sizes.size(), 2u);  // no second attempt with more room
}

// The table over VirtualDisk: codes pass unchanged, a disk without a parent has no parent path,
// and the reader takes the disk over.
VirtDiskOptions no_grace() {
  VirtDiskOptions options;
  options.attachment_grace = std::chrono::milliseconds{0};
  return options;
}

TEST(VirtDiskBackend, AnswersInTheTablesTerms) {
  ScriptedPlatform api;
  VirtDiskBackend backend(api, no_grace());
  api.open_result = p::ERROR_PATH_NOT_FOUND;
  auto missing = backend.open("C:\\VMs\\missing.vhdx", vdisk::Access::read_only);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, p::ERROR_PATH_NOT_FOUND);

  api.open_result = 0;
  auto disk = backend.open("C:\\VMs\\d.vhdx", vdisk::Access::read_write);
  ASSERT_TRUE(disk);
  EXPECT_EQ(api.opens.at(1).parameters.Version3.ReadOnly, 0);
  EXPECT_EQ((*disk)->parent_path().value(), std::nullopt);
  api.parent_units = u"C:\\base.vhdx";
  EXPECT_EQ((*disk)->parent_path().value(), "C:\\base.vhdx");
  api.info_results = {0xC03A000D};
  EXPECT_EQ((*disk)->parent_path().error().code, 0xC03A000Du);

  api.create_file_error = 1167;
  auto refused = (*disk)->guest_reader();
  ASSERT_FALSE(refused);
  EXPECT_EQ(vdisk::to_text(refused.error()), "CreateFileW failed: OS error 1167 (the device is not connected)");
  api.create_file_error = 0;
  auto reader = (*disk)->guest_reader();
  ASSERT_TRUE(reader);
  EXPECT_EQ(api.attaches.size(), 2u);  // the refused device open let the first attachment go
  disk->reset();
  EXPECT_TRUE(api.attached());  // the reader holds the attachment
  reader->reset();
  EXPECT_FALSE(api.attached());
  EXPECT_TRUE(api.open_handles.empty());
  EXPECT_TRUE(api.faults.empty());
}

}  // namespace
}  // namespace vdiskd::platform::virtdisk
