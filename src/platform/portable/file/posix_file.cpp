#include "platform/portable/file/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/error_codes.h"

namespace vdiskd::platform::portable {

namespace {

// errno of a failed open or stat of `path` as a Win32 code.
std::uint32_t win32_code_for_open_errno(int err, const std::filesystem::path& path) {
  switch (err) {
    case ENOENT: {
      // Windows tells a missing file from a missing folder on the way to it.
      std::error_code ec;
      auto parent = path.parent_path();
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
    case ENXIO:  // a socket, or a device without its driver
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_READ_FAULT;
  }
}

FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.device = static_cast<std::uint64_t>(st.st_dev);
  return id;
}

bool inside(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
  return offset <= size && length <= size - offset;
}

}  // namespace

std::expected<File, std::uint32_t> File::open(const std::filesystem::path& path, bool writable) {
  if (path.empty()) return std::unexpected(ERROR_PATH_NOT_FOUND);
  // Without O_NONBLOCK, opening a FIFO waits for a writer for ever; only a regular file is read,
  // and its reads block again once the type is known.
  int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(win32_code_for_open_errno(errno, path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(win32_code_for_open_errno(err, path));
  }
  const int flags = S_ISREG(st.st_mode) ? ::fcntl(fd, F_GETFL) : -1;
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return std::unexpected(ERROR_ACCESS_DENIED);  // a folder, FIFO, socket or device
  }
  return File(fd, identity_of(st));
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, no_file)), opened_(other.opened_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ != no_file) ::close(static_cast<int>(fd_));
    fd_ = std::exchange(other.fd_, no_file);
    opened_ = other.opened_;
  }
  return *this;
}

File::~File() {
  if (fd_ != no_file) ::close(static_cast<int>(fd_));
}

std::expected<FileIdentity, std::uint32_t> File::identity() const {
  struct stat st {};
  if (::fstat(static_cast<int>(fd_), &st) != 0) return std::unexpected(ERROR_READ_FAULT);
  return identity_of(st);
}

bool File::contains(std::uint64_t offset, std::uint64_t length) const {
  if (inside(size(), offset, length)) return true;
  auto now = identity();
  return now && inside(now->size, offset, length);
}

std::expected<void, std::uint32_t> File::read_exact(std::uint64_t offset,
                                                    std::span<std::byte> out) const {
  if (!contains(offset, out.size())) return std::unexpected(ERROR_HANDLE_EOF);
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(static_cast<int>(fd_), out.data() + done, out.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ERROR_READ_FAULT);
    }
    if (n == 0) return std::unexpected(ERROR_HANDLE_EOF);  // the file shrank under us
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

std::uint32_t write_error(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    default:
      return ERROR_WRITE_FAULT;
  }
}

// A rename or unlink is durable only once the folder that holds the name is on the disk.
std::expected<void, std::uint32_t> fsync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(write_error(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(write_error(err));
  return {};
}

}  // namespace

std::expected<NameAt, std::uint32_t> name_at(const std::filesystem::path& path) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return NameAt{};
    return std::unexpected(win32_code_for_open_errno(errno, path));
  }
  if (!S_ISREG(named.st_mode)) return NameAt{NameKind::other};
  return NameAt{NameKind::regular_file, static_cast<std::uint64_t>(named.st_ino), static_cast<std::uint64_t>(named.st_dev)};
}

std::expected<NewFile, std::uint32_t> NewFile::create(const std::filesystem::path& path) {
  // Exclusive creation never follows a symlink planted under the name.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(write_error(errno));
  return NewFile(fd, path);
}

NewFile::NewFile(NewFile&& other) noexcept
    : fd_(std::exchange(other.fd_, no_file)), path_(std::exchange(other.path_, {})) {}

NewFile::~NewFile() {
  if (fd_ != no_file) ::close(static_cast<int>(fd_));
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, std::uint32_t> NewFile::write_all(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    ssize_t w = ::write(static_cast<int>(fd_), bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(write_error(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(w));
  }
  return {};
}

std::expected<void, std::uint32_t> NewFile::replace(const std::filesystem::path& target) {
  if (::fsync(static_cast<int>(fd_)) != 0) return std::unexpected(write_error(errno));
  const int closed = ::close(static_cast<int>(std::exchange(fd_, no_file)));
  if (closed != 0) return std::unexpected(write_error(errno));
  if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(write_error(errno));
  path_.clear();
  return fsync_folder(target.parent_path());
}

std::expected<void, std::uint32_t> remove_durably(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(write_error(errno));
  }
  return fsync_folder(path.parent_path());
}

void remove_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

std::expected<FileLock, std::uint32_t> FileLock::acquire(const std::filesystem::path& path,
                                                         std::chrono::milliseconds wait) {
  // flock needs only read access: a lock file others can open is one they can hold for ever.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(write_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ERROR_ACCESS_DENIED);
  }
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::fchmod(fd, 0600);  // made by an older build
  const auto give_up = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up) {
      ::close(fd);
      return std::unexpected(err == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : write_error(err));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, no_file)) {}

FileLock::~FileLock() {
  if (fd_ != no_file) ::close(static_cast<int>(fd_));  // closing releases the lock
}

}  // namespace vdiskd::platform::portable
