#pragma once
// TARGET.state: what the image beside it holds. `id` is the change-tracking id whose changes
// the image holds in full (none before the first copy ends); `pending` is a pass that was
// writing into the image and has not ended, with the ranges it was writing, so a later run can
// finish exactly those. `identity` says which file the image is, so a file put in its place is
// never taken for it; `points` are the restore points, newest first.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "backup/service_client.h"

namespace vdiskd::backup {

enum class PassKind { full, incremental };

struct PendingPass {
  PassKind kind = PassKind::full;
  std::string id;          // the id the image holds once the pass has ended
  RangeList ranges;        // what the pass copies, in order
  std::uint64_t done = 0;  // bytes of `ranges`, from the first, known to be in the image
  // Bytes the pass changes in all (its ranges may shrink to those a check found wrong).
  std::uint64_t changed_bytes = 0;
  // The bytes the pass replaces are in the delta of the newest point, on stable storage: the
  // image may be written.
  bool delta_saved = false;
};

// The image as the client last left it: which file (device and inode), its size, the time of
// the last write and a keyed checksum of a sample of what the last pass wrote.
struct TargetIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  RangeList sample;
  std::string checksum;  // hex of XXH3-128 keyed with the state's secret, over `sample`
};

// One restore point. The newest is the image itself; every older one is the image with the
// deltas of the points before it applied, newest first.
struct RestorePoint {
  std::string id;              // the change-tracking id whose changes the image held then
  std::int64_t time = 0;       // when it was reached, seconds since the epoch
  std::uint64_t changed_bytes = 0;  // bytes the pass that reached it copied
  // Whether TARGET.points/<file>.delta holds the bytes the next pass replaced, and the keyed
  // checksum of its index.
  bool has_delta = false;
  std::string file;  // the delta's name in TARGET.points/ without ".delta": the encoded id
  std::string index_checksum;
};

struct BackupState {
  std::string disk;
  std::uint64_t virtual_size = 0;
  std::optional<std::string> parent_path;
  std::optional<std::string> id;
  std::optional<PendingPass> pending;
  std::optional<TargetIdentity> identity;
  std::vector<RestorePoint> points;
  std::string secret;  // the checksum key, 192 random bytes
};

std::string state_path(const std::string& target);
std::string points_folder(const std::string& target);

// Nothing when there is no state file; an error text when it cannot be read or understood.
std::expected<std::optional<BackupState>, std::string> load_state(const std::string& path);
std::expected<void, Error> save_state(const std::string& path, const BackupState& state);

// A fresh checksum key from the system's random source.
std::expected<std::string, Error> new_secret();

std::string to_hex(const std::string& bytes);
std::optional<std::string> from_hex(const std::string& hex);

}  // namespace vdiskd::backup
