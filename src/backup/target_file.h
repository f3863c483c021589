#pragma once
// The local raw image a backup is copied into: sparse, written only where the disk holds data,
// and flushed to stable storage before anything claims what it holds.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "backup/service_client.h"

namespace vdiskd::backup {

// Which file an open image is and when it was last written.
struct FileStat {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

class TargetFile {
 public:
  // Opens or creates `path` for reading and writing and takes an exclusive lock on it, so two
  // runs never copy into one image at the same time.
  static std::expected<TargetFile, Error> open(const std::string& path);
  // Opens an existing `path` for reading under a shared lock: no run writes it meanwhile.
  static std::expected<TargetFile, Error> open_to_read(const std::string& path);
  // Creates (or empties) `path` for writing, without a lock: a file of the caller's own.
  static std::expected<TargetFile, Error> create(const std::string& path);

  TargetFile(TargetFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  TargetFile& operator=(TargetFile&&) = delete;
  TargetFile(const TargetFile&) = delete;
  ~TargetFile();

  std::expected<std::uint64_t, Error> size() const;
  // Empties the file and gives it `size` bytes of holes.
  std::expected<void, Error> recreate(std::uint64_t size);
  // Writes `data` at `offset`. Stretches of zeros are left as holes when the file is known to
  // hold only holes there (`fresh`), otherwise they become holes again.
  std::expected<void, Error> put(std::uint64_t offset, std::span<const std::byte> data, bool fresh);
  std::expected<void, Error> read(std::uint64_t offset, std::span<std::byte> out) const;
  // Makes [offset, offset + length) zeros (holes where the file system has them).
  std::expected<void, Error> clear(std::uint64_t offset, std::uint64_t length) { return make_hole(offset, length); }
  std::expected<void, Error> sync();
  std::expected<FileStat, Error> stat() const;
  // The first stretch of data at or after `from`, as [begin, end); nothing when only holes
  // follow. Where the file system cannot tell holes from data the whole rest counts as data.
  std::expected<std::optional<Range>, Error> next_data(std::uint64_t from) const;

  const std::string& path() const { return path_; }
  int descriptor() const { return fd_; }

 private:
  TargetFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Error failure(const std::string& what) const;
  std::expected<void, Error> write_all(std::uint64_t offset, std::span<const std::byte> data);
  std::expected<void, Error> make_hole(std::uint64_t offset, std::uint64_t length);

  int fd_ = -1;
  std::string path_;
};

// Writes `text` to `path` so that a reader finds either the old or the new content, even after
// a crash: a temporary file beside it, fsync, rename, fsync of the folder.
std::expected<void, Error> replace_file_durably(const std::string& path, const std::string& text);

}  // namespace vdiskd::backup
