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
#include "platform/portable/tracking/tracking_record.h"
#include "vdisk/records.h"

namespace vdiskd::platform::portable {

// One per open disk; used by the thread that owns the disk.
class ChangeTracker {
 public:
  ChangeTracker(std::filesystem::path disk_path, Image& image, RandomSource random = system_random);
  ~ChangeTracker();
  ChangeTracker(const ChangeTracker&) = delete;
  ChangeTracker& operator=(const ChangeTracker&) = delete;

  std::expected<vdisk::RctInfo, Error> state();
  std::expected<void, Error> set_enabled(bool enabled);
  // Whether tracking is on with a usable record: what a query of any id asks first.
  std::expected<void, Error> check_enabled();
  // The changed ranges since `id` that reach into [offset, offset + length), cut to it.
  std::expected<vdisk::RangeList, Error> query(std::string_view id, std::uint64_t offset, std::uint64_t length);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vdiskd::platform::portable
