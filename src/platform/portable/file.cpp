/*
 * Opens regular files through POSIX calls and reports failures as Windows codes. A File owns its
 * descriptor, which moves with it and is closed once, and it keeps the identity taken at opening.
 * Reads check their range first, asking the system for the current size if the known one is too
 * small, and then either fill the whole buffer or fail.
 */
#include "platform/portable/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/error_codes.h"

namespace vdiskd::platform::portable {

std::uint32_t win32_code_for_open_errno(int err, const std::filesystem::path& path) {
  switch (err) {
    case ENOENT: {
      // Windows tells a missing file from a missing folder on the way to it.
      std::error_code ec;
      auto parent = path.parent_path();
      // A bare file name has no parent path and so counts as a missing file. The overload with
      // `ec` does not throw; if the folder cannot be examined, it counts as missing.
      if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) return ERROR_PATH_NOT_FOUND;
      return ERROR_FILE_NOT_FOUND;
    }
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_READ_FAULT;
  }
}

namespace {

FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  id.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds joined into one number: 2 s and 5 ns become 2000000005.
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.device = static_cast<std::uint64_t>(st.st_dev);
  return id;
}

bool inside(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
  // Subtracting avoids the overflow that offset + length could have, and the first test keeps size
  // - offset from wrapping. With size 100 and offset 90, a length of 10 fits and 11 does not.
  return offset <= size && length <= size - offset;
}

}  // namespace

std::expected<File, std::uint32_t> File::open(const std::filesystem::path& path, bool writable) {
  if (path.empty()) return std::unexpected(ERROR_PATH_NOT_FOUND);
  // O_CLOEXEC keeps the descriptor from leaking into programs this process starts.
  int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return std::unexpected(win32_code_for_open_errno(errno, path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(win32_code_for_open_errno(err, path));
  }
  // open also succeeds on folders and devices when reading, and those have no fixed length of data
  // to read.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ERROR_ACCESS_DENIED);
  }
  return File(fd, identity_of(st));
}

// The source is left with -1, which its destructor does not close.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), opened_(other.opened_) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, assigning a File to itself would close its own descriptor.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    opened_ = other.opened_;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FileIdentity, std::uint32_t> File::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(ERROR_READ_FAULT);
  return identity_of(st);
}

bool File::contains(std::uint64_t offset, std::uint64_t length) const {
  if (inside(size(), offset, length)) return true;
  // The file may have grown since it was opened, so a range that does not fit is tried once more
  // against its current size.
  auto now = identity();
  return now && inside(now->size, offset, length);
}

std::expected<void, std::uint32_t> File::read_exact(std::uint64_t offset,
                                                    std::span<std::byte> out) const {
  // An empty buffer passes if the offset is not past the end, and then nothing is read.
  if (!contains(offset, out.size())) return std::unexpected(ERROR_HANDLE_EOF);
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may return fewer bytes than asked, hence the loop; it takes its own offset and leaves
    // the descriptor's position alone.
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the same piece is asked for
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(ERROR_READ_FAULT);
    }
    if (n == 0) return std::unexpected(ERROR_HANDLE_EOF);  // the file shrank under us
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace vdiskd::platform::portable
