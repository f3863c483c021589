#pragma once
// Change tracking for hosts without Hyper-V: a record beside each disk of what its blocks held
// at each change-tracking id, so the three VirtDisk change-tracking calls have real meaning.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/portable/image.h"
#include "platform/portable/random_source.h"

namespace vdiskd::platform::portable {

struct TrackingState {
  bool enabled = false;
  bool newer_changes = false;
  std::string most_recent_id;
};

struct ChangedRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct ChangeBatch {
  std::vector<ChangedRange> ranges;
  std::uint64_t processed_length = 0;
};

// One per open disk handle; used by the thread that owns the handle. What it learns about a
// query (the changed blocks since an id) it keeps for the handle's lifetime, so the batches of
// one query cost one comparison.
class ChangeTracker {
 public:
  ChangeTracker(std::filesystem::path disk_path, Image& image, RandomSource random = system_random);
  ~ChangeTracker();
  ChangeTracker(const ChangeTracker&) = delete;
  ChangeTracker& operator=(const ChangeTracker&) = delete;

  std::expected<TrackingState, std::uint32_t> state();
  std::expected<void, std::uint32_t> set_enabled(bool enabled);
  // The changed ranges since `id` that start inside [offset, offset + length), at most
  // max_ranges of them; processed_length says how far the batch covers.
  std::expected<ChangeBatch, std::uint32_t> query(std::string_view id, std::uint64_t offset,
                                                  std::uint64_t length, std::size_t max_ranges);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vdiskd::platform::portable
