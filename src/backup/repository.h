#pragma once
// A repository of backups: a folder with a small versioned `config`, `chunks/` and `points/`.
// A disk's content is cut into chunks of one fixed size; a chunk is stored once, compressed (and
// encrypted when the repository is), in a file named by the SHA-256 of its content (a keyed
// digest when encrypted), so anyone can check it anywhere, after any copy. A point is one index
// file naming the chunks of one disk at one moment, with a checksum of its own, written last: a
// point exists exactly when its index does. Nothing in it depends on the file system it lives
// on (no inode, no time of last write), so a copy with `cp -a` or rsync works as the original.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "backup/error.h"

namespace vdiskd::backup {

struct RepositoryConfig {
  std::uint64_t chunk_size = 0;
  int zstd_level = 0;
  bool encrypted = false;
  std::string key_check;  // encrypted: proves a key file is this repository's
};

// The chunk size and compression level a new repository gets: measured on disks with scattered
// small writes and on fully written ones (see the README's figures).
inline constexpr std::uint64_t default_chunk_size = 1u << 20;
inline constexpr int default_zstd_level = 1;

// One point of one disk: what its index holds.
struct Point {
  std::string id;
  std::int64_t time = 0;  // seconds since the epoch, shared by the disks of one run
  std::int64_t written = 0;  // nanoseconds since the epoch when the index was made: orders a second's points
  std::string disk;
  std::uint64_t virtual_size = 0;
  std::uint64_t chunk_size = 0;
  std::string tracking_id;
  std::string kind;  // "full" or "incremental"
  std::string previous;  // an incremental's base point
  std::uint64_t changed_bytes = 0;  // read from the service
  std::uint64_t stored_bytes = 0;   // new chunk bytes written to the repository
  std::vector<std::string> chunks;  // a name per chunk of the disk; empty: a chunk of zeros
};

// `points/` files other than indexes (temporaries of a run that was stopped) are no points.
bool is_index_name(const std::string& file_name);

class Repository {
 public:
  enum class LockKind { shared, exclusive };

  // Makes a repository at `path`, which must not exist or be an empty folder. With a key file it
  // is encrypted; a key file that does not exist yet is made with a new random key.
  static std::expected<void, Error> init(const std::filesystem::path& path, const std::string& key_file,
                                         std::uint64_t chunk_size);
  // Opens the repository at `path`; refuses a folder that is not one. An encrypted one needs its
  // key file.
  static std::expected<std::unique_ptr<Repository>, Error> open(const std::filesystem::path& path,
                                                                const std::string& key_file);
  ~Repository();

  const std::filesystem::path& path() const { return path_; }
  const RepositoryConfig& config() const { return config_; }

  // Backups hold it shared, forget exclusive: a prune never sees a backup's chunks without
  // their index. Fails at once when the other kind is held.
  std::expected<void, Error> lock(LockKind kind);

  // The name a chunk of this content gets.
  std::string chunk_name(std::span<const std::byte> content) const;
  std::filesystem::path chunk_path(const std::string& name) const;
  // Stores a chunk unless it is there; returns the bytes written (0 when it was there). The file
  // is on stable storage; its folder entry is once flush_chunk_folders() has returned.
  std::expected<std::uint64_t, Error> store_chunk(const std::string& name, std::span<const std::byte> content);
  std::expected<void, Error> flush_chunk_folders();
  // The chunk's content, checked against its name; `size` is the length it must have. A chunk
  // that is missing or damaged is an exit_data error naming its file.
  std::expected<std::vector<std::byte>, Error> load_chunk(const std::string& name, std::uint64_t size) const;

  std::filesystem::path index_path(const std::string& id) const;
  // Writes the index through a temporary file, flush and rename: the point appears whole or not
  // at all.
  std::expected<void, Error> write_index(const Point& point);
  // Reads and checks an index by its file; damage is an exit_data error naming the file.
  std::expected<Point, Error> read_index(const std::filesystem::path& file) const;
  // The index files, by name.
  std::expected<std::vector<std::filesystem::path>, Error> index_files() const;
  // Every point whose index reads whole, newest first; the damaged ones in `damaged`.
  std::expected<std::vector<Point>, Error> points(std::vector<Error>* damaged = nullptr) const;
  std::expected<void, Error> remove_index(const std::string& id);

  // A new point id: the run's time and a random part, unique among runs of the same second.
  static std::string new_point_id(std::int64_t time);

 private:
  Repository() = default;
  std::string index_checksum(const std::string& text) const;

  std::filesystem::path path_;
  RepositoryConfig config_;
  std::string name_key_, content_key_, index_key_;  // encrypted repositories only
  int lock_fd_ = -1;
  std::mutex folders_mutex_;
  std::set<std::string> made_folders_;     // chunk folders known to exist
  std::set<std::string> touched_folders_;  // chunk folders with a rename not yet flushed
};

// Writes `content` to `path` through a temporary name beside it, flush, rename and a flush of
// the folder: a reader finds the old file or the new one, whole, after any crash.
std::expected<void, Error> write_file_atomically(const std::filesystem::path& path, std::span<const std::byte> content);
std::expected<void, Error> sync_folder(const std::filesystem::path& folder);
// All of `content` at `offset` of `fd`, through the file operations in use.
std::expected<void, Error> write_all(int fd, std::span<const std::byte> content, std::uint64_t offset,
                                     const std::filesystem::path& path);

std::string hex(std::span<const unsigned char> bytes);
// "2027-01-05T04:50:00Z".
std::string utc_text(std::int64_t seconds);
// `path` as written into messages.
std::string shown(const std::filesystem::path& path);

}  // namespace vdiskd::backup
