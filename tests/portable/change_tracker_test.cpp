// The change tracker over an opened image, without a handle layer in front: where its random
// bytes come from and what it does when they cannot be had.

#include <gtest/gtest.h>

#include <memory>

#include "platform/error_codes.h"
#include "platform/portable/change_tracking.h"
#include "platform/portable/image.h"
#include "support/qemu_images.h"
#include "support/temp_dir.h"

namespace vdiskd::testing {
namespace {

namespace pp = vdiskd::platform::portable;
namespace vp = vdiskd::platform;

constexpr std::uint64_t kib = 1024, mib = 1024 * kib;

// A random source that works until its `fail_from`th call and fails from then on.
struct FlakyRandom {
  int fail_from;
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  pp::RandomSource source() const {
    return [fail_from = fail_from, calls = calls](std::span<std::byte> out) {
      if (++*calls >= fail_from) return false;
      return pp::system_random(out);
    };
  }
};

bool leftovers_beside(const std::filesystem::path& disk) {
  for (const auto& e : std::filesystem::directory_iterator(disk.parent_path()))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) return true;
  return false;
}

class TrackerOnImage : public ::testing::Test {
 protected:
  void SetUp() override {
    disk = dir / "disk.vhdx";
    record = disk.string() + ".vdiskd-ct";
    ASSERT_TRUE(make_image(vhdx_kind, disk, "8M"));
    ASSERT_TRUE(guest_write(vhdx_kind, disk, 0x5A, 1 * mib, 64 * kib));
  }
  std::unique_ptr<pp::Image> open() {
    auto image = pp::open_image(disk, {});
    EXPECT_TRUE(image.has_value());
    return image ? std::move(*image) : nullptr;
  }

  TempDir dir;
  std::filesystem::path disk, record;
};

TEST_F(TrackerOnImage, AFailingRandomSourceFailsTheSwitchOnceAndLeavesNoRecord) {
  // Each call that switching on makes, failing in turn: the switch fails after exactly that call.
  int calls_to_succeed = 0;
  for (int fail_from = 1; calls_to_succeed == 0; ++fail_from) {
    SCOPED_TRACE(fail_from);
    ASSERT_LT(fail_from, 10);
    FlakyRandom random{fail_from};
    auto image = open();
    pp::ChangeTracker tracker(disk, *image, random.source());
    auto on = tracker.set_enabled(true);
    if (on) {
      calls_to_succeed = *random.calls;
      break;
    }
    EXPECT_EQ(on.error(), vp::ERROR_GEN_FAILURE);
    EXPECT_EQ(*random.calls, fail_from);  // asked once, never again
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_FALSE(leftovers_beside(disk));
    auto state = tracker.state();
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE(state->enabled);
  }
  EXPECT_GE(calls_to_succeed, 2);  // a session id and a temporary name at least
}

TEST_F(TrackerOnImage, AFailingRandomSourceFailsTheStateReadThatWouldAddAnId) {
  auto image = open();
  std::string first;
  {
    pp::ChangeTracker tracker(disk, *image);
    ASSERT_TRUE(tracker.set_enabled(true).has_value());
    first = tracker.state()->most_recent_id;
  }
  ASSERT_TRUE(guest_write(vhdx_kind, disk, 0x11, 3 * mib, 4 * kib));
  {
    FlakyRandom random{1};
    auto changed = open();
    pp::ChangeTracker tracker(disk, *changed, random.source());
    auto state = tracker.state();
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error(), vp::ERROR_GEN_FAILURE);
    EXPECT_EQ(*random.calls, 1);
    EXPECT_FALSE(leftovers_beside(disk));
  }
  auto changed = open();
  pp::ChangeTracker tracker(disk, *changed);
  auto batch = tracker.query(first, 0, 8 * mib, 100);
  ASSERT_TRUE(batch.has_value());  // the record is as it was
  ASSERT_EQ(batch->ranges.size(), 1u);
  EXPECT_EQ(batch->ranges[0].offset, 3 * mib);
  auto state = tracker.state();
  ASSERT_TRUE(state.has_value());
  EXPECT_NE(state->most_recent_id, first);
}

}  // namespace
}  // namespace vdiskd::testing
