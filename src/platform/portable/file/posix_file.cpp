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

namespace vdiskd::platform::portable {

namespace {

// What a failed call was doing: looking at a name (open, stat) or writing.
enum class Step { look, write };

// The one translation of errno: a write knows only refusals and a full disk, the rest is its
// own fault; a look tells a missing file from a missing folder on the way to it, as Windows does.
Fault fault_of(int err, Step step, const std::filesystem::path& path = {}) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return Fault::access_denied;
    case ENOSPC:
    case EDQUOT:
      if (step == Step::write) return Fault::disk_full;
      break;
    case ENOENT:
      if (step == Step::look) {
        std::error_code ec;
        auto parent = path.parent_path();
        if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) return Fault::folder_not_found;
        return Fault::file_not_found;
      }
      break;
    case ENOTDIR:
      if (step == Step::look) return Fault::folder_not_found;
      break;
    case ENAMETOOLONG:
      if (step == Step::look) return Fault::name_too_long;
      break;
    case EISDIR:
    case ETXTBSY:
    case ENXIO:  // a socket, or a device without its driver
      if (step == Step::look) return Fault::access_denied;
      break;
    case ENOMEM:
      if (step == Step::look) return Fault::no_memory;
      break;
    default:
      break;
  }
  return step == Step::write ? Fault::write_fault : Fault::read_fault;
}

FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.device = static_cast<std::uint64_t>(st.st_dev);
  return id;
}

}  // namespace

std::expected<File, Error> File::open(const std::filesystem::path& path, bool writable) {
  if (path.empty()) return fail(Fault::folder_not_found);
  // Without O_NONBLOCK, opening a FIFO waits for a writer for ever; only a regular file is read,
  // and its reads block again once the type is known.
  int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(fault_of(errno, Step::look, path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(fault_of(err, Step::look, path));
  }
  const int flags = S_ISREG(st.st_mode) ? ::fcntl(fd, F_GETFL) : -1;
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return fail(Fault::access_denied);  // a folder, FIFO, socket or device
  }
  return File(fd, identity_of(st));
}

void File::close_native(NativeFile fd) { ::close(static_cast<int>(fd)); }

std::expected<FileIdentity, Error> File::native_identity(NativeFile fd) {
  struct stat st {};
  if (::fstat(static_cast<int>(fd), &st) != 0) return fail(Fault::read_fault);
  return identity_of(st);
}

std::expected<void, Error> File::native_read(NativeFile fd, std::uint64_t offset, std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(static_cast<int>(fd), out.data() + done, out.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Fault::read_fault);
    }
    if (n == 0) return fail(Fault::end_of_file);  // the file shrank under us
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

Error write_error(int err) { return fault_of(err, Step::write); }

// A rename or unlink is durable only once the folder that holds the name is on the disk.
std::expected<void, Error> fsync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(write_error(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(write_error(err));
  return {};
}

}  // namespace

std::expected<NameAt, Error> name_at(const std::filesystem::path& path) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return NameAt{};
    return fail(fault_of(errno, Step::look, path));
  }
  if (!S_ISREG(named.st_mode)) return NameAt{NameKind::other};
  return NameAt{NameKind::regular_file, static_cast<std::uint64_t>(named.st_ino), static_cast<std::uint64_t>(named.st_dev)};
}

std::expected<NewFile, Error> NewFile::create(const std::filesystem::path& path) {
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

std::expected<void, Error> NewFile::write_all(std::span<const std::byte> bytes) {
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

std::expected<void, Error> NewFile::replace(const std::filesystem::path& target) {
  if (::fsync(static_cast<int>(fd_)) != 0) return std::unexpected(write_error(errno));
  const int closed = ::close(static_cast<int>(std::exchange(fd_, no_file)));
  if (closed != 0) return std::unexpected(write_error(errno));
  if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(write_error(errno));
  path_.clear();
  return fsync_folder(target.parent_path());
}

std::expected<void, Error> remove_durably(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(write_error(errno));
  }
  return fsync_folder(path.parent_path());
}

void remove_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

std::expected<FileLock, Error> FileLock::acquire(const std::filesystem::path& path,
                                                 std::chrono::milliseconds wait) {
  // flock needs only read access: a lock file others can open is one they can hold for ever.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(write_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Fault::access_denied);
  }
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::fchmod(fd, 0600);  // made by an older build
  const auto give_up = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up) {
      ::close(fd);
      return std::unexpected(err == EWOULDBLOCK ? Error(Fault::in_use) : write_error(err));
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
