#pragma once
// TARGET.state: what the image beside it holds. `id` is the change-tracking id whose changes
// the image holds in full (none before the first copy ends); `pending` is a pass that was
// writing into the image and has not ended, with the ranges it was writing, so a later run can
// finish exactly those.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "backup/service_client.h"

namespace vdiskd::backup {

enum class PassKind { full, incremental };

struct PendingPass {
  PassKind kind = PassKind::full;
  std::string id;          // the id the image holds once the pass has ended
  RangeList ranges;        // what the pass copies, in order
  std::uint64_t done = 0;  // bytes of `ranges`, from the first, known to be in the image
};

struct BackupState {
  std::string disk;
  std::uint64_t virtual_size = 0;
  std::optional<std::string> parent_path;
  std::optional<std::string> id;
  std::optional<PendingPass> pending;
};

std::string state_path(const std::string& target);

// Nothing when there is no state file; an error text when it cannot be read or understood.
std::expected<std::optional<BackupState>, std::string> load_state(const std::string& path);
std::expected<void, Error> save_state(const std::string& path, const BackupState& state);

}  // namespace vdiskd::backup
