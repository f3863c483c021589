#pragma once
// The change-tracking record kept beside a disk: a session id, the block size, the key of its
// fingerprints and a bounded history of ids, each with the fingerprint of every block and the
// disk file's identity when its scan began. Replaced as a whole, atomically and durably; writers
// serialise on a lock file. The random source its ids and keys come from stands here too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/portable/fault.h"
#include "platform/portable/file/file.h"
#include "platform/portable/tracking/fingerprint.h"

namespace vdiskd::platform::portable {

// The one place change tracking takes random bytes from: session ids, fingerprint keys and the
// names of temporary files. A caller may hand in its own source (a test, one that fails).
// Fills `out` completely and answers true, or answers false.
using RandomSource = std::function<bool(std::span<std::byte>)>;

// OpenSSL's generator, seeded by the system.
bool system_random(std::span<std::byte> out);

// `out` filled from `source`, or Fault::no_randomness: a generator that fails is not asked again,
// since its failures (no entropy, a broken system source) do not pass by themselves.
std::expected<void, Error> random_bytes(const RandomSource& source, std::span<std::byte> out);

inline constexpr std::string_view tracking_record_suffix = ".vdiskd-ct";
inline constexpr std::size_t tracking_history_limit = 16;

struct TrackingEntry {
  std::uint64_t sequence = 0;
  std::uint64_t virtual_size = 0;
  FileIdentity identity;
  std::uint64_t block_count = 0;
  std::uint64_t table_offset = 0;    // where its fingerprints stand in the record file
  std::uint64_t table_checksum = 0;
};

struct TrackingHeader {
  std::array<std::uint8_t, 16> session{};
  std::uint32_t block_size = 0;
  std::uint64_t next_sequence = 1;
  FingerprintKey key{};
  std::vector<TrackingEntry> entries;  // oldest first
};

// An opened record: its header, and the file to read fingerprint tables from.
struct TrackingRecord {
  TrackingHeader header;
  File file;
};

std::filesystem::path tracking_record_path(const std::filesystem::path& disk_path);

// Nothing when the record does not exist; Fault::tracking_record_corrupt for a damaged or foreign one.
std::expected<std::optional<TrackingRecord>, Error> read_tracking_record(const std::filesystem::path& disk_path);

// The fingerprints of one entry, checked against its checksum.
std::expected<std::vector<Fingerprint>, Error> read_fingerprints(const TrackingRecord& record,
                                                                 const TrackingEntry& entry);

// A table to write: either taken from the old record, or new fingerprints.
struct EntryToWrite {
  TrackingEntry entry;                          // sequence, virtual size, identity, block count
  TrackingRecord* copy_from = nullptr;          // copy the table of `entry` from this record
  const std::vector<Fingerprint>* fingerprints = nullptr;
};

// Writes a whole new record beside the disk (temporary file, fsync, rename, fsync of the folder).
// The records copied from are closed before the new one takes their place (Windows replaces no
// file that is open): only their headers are left to read.
// The caller holds the disk's TrackingLock; temporary files left by killed writers are removed.
std::expected<void, Error> write_tracking_record(const std::filesystem::path& disk_path,
                                                 const TrackingHeader& header,
                                                 const std::vector<EntryToWrite>& entries,
                                                 const RandomSource& random);

// Under the disk's TrackingLock. The lock file itself stays: removing it would let two writers
// hold locks on two different files.
std::expected<void, Error> remove_tracking_record(const std::filesystem::path& disk_path);

// An exclusive advisory lock on the disk's record, held for the owner's lifetime; it also
// serialises against other processes.
class TrackingLock {
 public:
  static std::expected<TrackingLock, Error> acquire(const std::filesystem::path& disk_path);
  TrackingLock(TrackingLock&& other) noexcept;
  TrackingLock& operator=(TrackingLock&&) = delete;
  TrackingLock(const TrackingLock&) = delete;
  ~TrackingLock() = default;

 private:
  explicit TrackingLock(FileLock lock) : lock_(std::move(lock)) {}
  FileLock lock_;
};

}  // namespace vdiskd::platform::portable
