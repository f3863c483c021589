#pragma once
// Restore points by reverse deltas. Before a pass overwrites ranges of the image, the bytes it
// replaces go to TARGET.points/<id>.delta (a sparse file, each byte at its own offset) with an
// index beside it (<id>.delta.json: the ranges, each with a keyed checksum of its bytes, or
// null for a range that held zeros), both on stable storage before the image is touched. The
// image is always the newest point; an older one is the image with the deltas of the points
// from the newest down to it applied in that order.

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backup/backup_state.h"
#include "backup/options.h"
#include "backup/target_file.h"

namespace vdiskd::backup {

// XXH3-128 keyed with a state's secret, as 32 hex digits.
std::string keyed_checksum(const std::string& secret, std::string_view data);

// Up to 64 pieces of up to 64 KiB spread over `ranges`: what an image's checksum covers.
RangeList pick_sample(const RangeList& ranges);
// The image as it is now: the file, its size and last write, and the checksum of `sample`.
std::expected<TargetIdentity, Error> identify(const TargetFile& image, const std::string& secret, RangeList sample);
// Why `image` is not the file `state` describes, or nothing when it is. While a pass is pending
// the image has been written since the state was saved: only the file and its size count then.
std::expected<std::optional<std::string>, Error> identity_mismatch(const TargetFile& image, const BackupState& state);

std::string delta_path(const std::string& target, const std::string& file);
std::string delta_index_path(const std::string& target, const std::string& file);
// A name for the delta of a point with `id` that no listed point uses.
std::string free_delta_name(const BackupState& state, const std::string& id);

// Saves what `image` holds in `ranges` (disk of `size` bytes) as the delta `file`; the result is
// the keyed checksum of its index. Both files are on stable storage when it returns.
std::expected<std::string, Error> save_delta(const std::string& target, const TargetFile& image,
                                             const RangeList& ranges, std::uint64_t size, const std::string& secret,
                                             const std::string& file);
// Removes delta files no listed point refers to (left by dropped points or a killed run).
void sweep_points(const std::string& target, const BackupState& state);

// `vdiskd-backup points` and `vdiskd-backup restore`; the exit status.
int list_points(const Options& options, std::FILE* out, std::FILE* err);
int restore_point(const Options& options, std::FILE* out, std::FILE* err);

// A test's way to stop a run at a chosen moment as a crash would: VDISKD_BACKUP_TEST_KILL names
// the moment ("delta": halfway through saving a delta, "copy": after the first request's bytes
// are in the image).
void test_kill_point(const char* moment);
// VDISKD_BACKUP_TEST_PAUSE names a file: before --verify reads a pass again, the run creates it
// and waits (up to a minute) until the test has removed it.
void test_pause_point();
// VDISKD_BACKUP_TEST_FAULT names a fault to play: "read-back", an image that does not read back
// what --verify wrote into it.
bool test_fault(const char* fault);

}  // namespace vdiskd::backup
