/*
 * Answers as for a disk whose tracking is off: state() returns the default TrackingState, and both
 * other calls return ERROR_VHD_CHANGE_TRACKING_DISABLED.
 */
#include "platform/portable/change_tracking.h"

#include "platform/error_codes.h"

namespace vdiskd::platform::portable {

// Tracking is off until the record exists.
struct ChangeTracker::Impl {};

ChangeTracker::ChangeTracker(std::filesystem::path, Image&) : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
ChangeTracker::~ChangeTracker() = default;

std::expected<TrackingState, std::uint32_t> ChangeTracker::state() { return TrackingState{}; }

std::expected<void, std::uint32_t> ChangeTracker::set_enabled(bool) {
  return std::unexpected(ERROR_VHD_CHANGE_TRACKING_DISABLED);
}

std::expected<ChangeBatch, std::uint32_t> ChangeTracker::query(std::string_view, std::uint64_t,
                                                               std::uint64_t, std::size_t) {
  return std::unexpected(ERROR_VHD_CHANGE_TRACKING_DISABLED);
}

}  // namespace vdiskd::platform::portable
