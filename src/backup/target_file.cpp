/*
 * Wraps one open descriptor of a raw image in a movable owner and copies disk content into it
 * sparsely. The static functions open the file, two of them under a lock that closing the
 * descriptor releases; put then splits incoming bytes into runs of data and zeros and hands them
 * to write_all or make_hole. Reads and writes pass their own offsets, so the file position that
 * next_data moves does not matter to them. replace_file_durably stands apart and swaps a text file
 * by rename.
 */
#include "backup/target_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace vdiskd::backup {

namespace {

// The granule in which zeros are recognised: a file system block.
constexpr std::size_t granule = 4096;

// Comparing the block with itself shifted by one byte shows each byte equal to the next, so a zero
// first byte makes them all zero. An empty block counts as zero.
bool all_zero(const std::byte* p, std::size_t n) {
  return n == 0 || (p[0] == std::byte{0} && std::memcmp(p, p + 1, n - 1) == 0);
}

Error local_error(const std::string& what, int err) {
  return {exit_usage, what + ": " + std::strerror(err)};
}

}  // namespace

std::expected<TargetFile, Error> TargetFile::open(const std::string& path) {
  // No O_TRUNC: another run may be using the file until the lock below is held, so its content
  // must survive this call.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(local_error("cannot open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Error{exit_usage, path + " is not a regular file"});
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may change errno, so the cause is kept before it.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(Error{exit_usage, "another run is copying into " + path});
    return std::unexpected(local_error("cannot lock " + path, err));
  }
  return TargetFile(fd, path);
}

std::expected<TargetFile, Error> TargetFile::open_to_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(local_error("cannot open " + path, errno));
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(Error{exit_usage, "a run is copying into " + path + " now"});
    return std::unexpected(local_error("cannot lock " + path, err));
  }
  return TargetFile(fd, path);
}

std::expected<TargetFile, Error> TargetFile::create(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(local_error("cannot create " + path, errno));
  return TargetFile(fd, path);
}

std::expected<FileStat, Error> TargetFile::stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(failure("cannot stat"));
  return FileStat{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::expected<std::optional<Range>, Error> TargetFile::next_data(std::uint64_t from) const {
  auto size = this->size();
  if (!size) return std::unexpected(size.error());
  if (from >= *size) return std::nullopt;
  off_t data = ::lseek(fd_, static_cast<off_t>(from), SEEK_DATA);
  if (data < 0) {
    // ENXIO means no data from here to the end. EINVAL and EOPNOTSUPP mean the question cannot be
    // answered here, so the whole rest is reported and no data is missed.
    if (errno == ENXIO) return std::nullopt;
    if (errno == EINVAL || errno == EOPNOTSUPP) return Range{from, *size - from};
    return std::unexpected(failure("cannot look for data in"));
  }
  // The end of a file counts as a hole, so data that reaches the end still finds one. The result
  // is a start and a length: data at 8192 with the next hole at 20480 gives 8192 and 12288.
  off_t hole = ::lseek(fd_, data, SEEK_HOLE);
  if (hole < 0) return std::unexpected(failure("cannot look for holes in"));
  return Range{static_cast<std::uint64_t>(data), static_cast<std::uint64_t>(hole - data)};
}

TargetFile::~TargetFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads errno itself, so it must come directly after the failing call, before anything else can
// change it.
Error TargetFile::failure(const std::string& what) const { return local_error(what + " " + path_, errno); }

std::expected<std::uint64_t, Error> TargetFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(failure("cannot stat"));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, Error> TargetFile::recreate(std::uint64_t size) {
  // Cutting to 0 first drops the old blocks; growing again then adds only a hole, which is the
  // state put expects when called with `fresh`.
  if (::ftruncate(fd_, 0) != 0 || ::ftruncate(fd_, static_cast<off_t>(size)) != 0)
    return std::unexpected(failure("cannot size"));
  return {};
}

std::expected<void, Error> TargetFile::write_all(std::uint64_t offset, std::span<const std::byte> data) {
  // pwrite may take fewer bytes than asked, so the rest goes round again from the advanced offset;
  // an interrupted call that wrote nothing is repeated unchanged.
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(failure("cannot write"));
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, Error> TargetFile::make_hole(std::uint64_t offset, std::uint64_t length) {
  if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0)
    return {};
  if (errno != EOPNOTSUPP && errno != ENOSYS) return std::unexpected(failure("cannot punch a hole in"));
  static const std::vector<std::byte> zeros(1 << 16);
  // Without hole support the zeros are written out in pieces of at most 65536 bytes: a length of
  // 150000 takes 65536, 65536 and 18928.
  while (length > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, zeros.size()));
    if (auto done = write_all(offset, std::span(zeros.data(), n)); !done) return done;
    offset += n;
    length -= n;
  }
  return {};
}

std::expected<void, Error> TargetFile::put(std::uint64_t offset, std::span<const std::byte> data, bool fresh) {
  // Runs of granules of one kind, data or zeros, each handled with one call.
  std::size_t at = 0;
  while (at < data.size()) {
    // Granules are aligned to the file, not to the start of `data`, so that holes can cover whole
    // blocks. With offset 1000 and 10000 bytes the pieces end at 3096, 7192 and 10000.
    auto granule_end = [&](std::size_t from) {
      std::uint64_t absolute = offset + from;
      std::size_t to_boundary = granule - static_cast<std::size_t>(absolute % granule);
      return std::min(data.size(), from + to_boundary);
    };
    const bool zero = all_zero(data.data() + at, granule_end(at) - at);
    std::size_t end = granule_end(at);
    while (end < data.size() && all_zero(data.data() + end, granule_end(end) - end) == zero) end = granule_end(end);
    if (!zero) {
      if (auto done = write_all(offset + at, data.subspan(at, end - at)); !done) return done;
    } else if (!fresh) {
      if (auto done = make_hole(offset + at, end - at); !done) return done;
    }
    at = end;
  }
  return {};
}

std::expected<void, Error> TargetFile::read(std::uint64_t offset, std::span<std::byte> out) const {
  while (!out.empty()) {
    ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failure("cannot read"));
    // With room left in `out`, pread gives 0 only at the end of the file, so an image that is too
    // short is an error and not a short result.
    if (n == 0) return std::unexpected(Error{exit_usage, path_ + " ends before the disk does"});
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, Error> TargetFile::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(failure("cannot fsync"));
  return {};
}

std::expected<void, Error> replace_file_durably(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(local_error("cannot write " + temporary, errno));
  std::size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(local_error("cannot write " + temporary, err));
    }
    at += static_cast<std::size_t>(n);
  }
  // The content must be on disk before the rename; otherwise a crash could leave the final name on
  // an empty or partial file.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(local_error("cannot fsync " + temporary, err));
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return std::unexpected(local_error("cannot rename " + temporary, errno));
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = std::filesystem::path(".");
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(local_error("cannot open " + folder.string(), errno));
  // The rename is a change to the folder, so it is sure to outlast a crash only once the folder is
  // flushed too. A failure here is reported although `path` already has the new content.
  int rc = ::fsync(dir);
  int err = errno;
  ::close(dir);
  if (rc != 0) return std::unexpected(local_error("cannot fsync " + folder.string(), err));
  return {};
}

}  // namespace vdiskd::backup
