// The portable layer's files in their Win32 form: the image readers and the change tracker work
// on Windows as elsewhere, without administrator rights (attaching a disk needs them).

#include "platform/portable/file/file.h"

#include "platform/error_codes.h"
#include "text/host_path.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace vdiskd::platform::portable {

namespace {

HANDLE handle_of(NativeFile file) { return reinterpret_cast<HANDLE>(file); }
NativeFile as_native(HANDLE handle) { return reinterpret_cast<NativeFile>(handle); }

// Others may read, write and rename the images while we read them, as on POSIX.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::uint64_t join(DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; }

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  FileIdentity id;
  id.size = join(info.nFileSizeHigh, info.nFileSizeLow);
  // 100-nanosecond units since 1601; only changes are compared.
  id.mtime_ns = static_cast<std::int64_t>(join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime) * 100);
  id.inode = join(info.nFileIndexHigh, info.nFileIndexLow);
  id.device = info.dwVolumeSerialNumber;
  return id;
}

// A system code portable itself looks at becomes its Fault (whose code is the same); any other
// reaches the disk table as the system gave it.
Error system_error(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return Fault::file_not_found;
    case ERROR_PATH_NOT_FOUND:
      return Fault::folder_not_found;
    case ERROR_ACCESS_DENIED:
      return Fault::access_denied;
    default:
      return Error::system(static_cast<std::uint32_t>(code));
  }
}

// The three kinds of write failure the tracking record reports, as on POSIX.
Error write_error(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return Fault::access_denied;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return Fault::disk_full;
    default:
      return Fault::write_fault;
  }
}

Error last_write_error() { return write_error(::GetLastError()); }

}  // namespace

std::expected<File, Error> File::open(const std::filesystem::path& path, bool writable) {
  if (path.empty()) return fail(Fault::folder_not_found);
  const DWORD access = GENERIC_READ | (writable ? GENERIC_WRITE : 0);
  HANDLE h = ::CreateFileW(text::system_path(path).c_str(), access, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The system's own code: a missing file, a missing folder, a refusal or a sharing violation.
  if (h == INVALID_HANDLE_VALUE) return fail(system_error(::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    return fail(Fault::access_denied);
  }
  return File(as_native(h), identity_of(info));
}

void File::close_native(NativeFile fd) { ::CloseHandle(handle_of(fd)); }

std::expected<FileIdentity, Error> File::native_identity(NativeFile fd) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle_of(fd), &info)) return fail(Fault::read_fault);
  return identity_of(info);
}

std::expected<void, Error> File::native_read(NativeFile fd, std::uint64_t offset, std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Positioned: the offset travels with the call, so threads that share the file never race
    // over a file pointer.
    const std::uint64_t at = offset + done;
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(handle_of(fd), out.data() + done, want, &got, &position)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) return fail(Fault::end_of_file);
      return fail(Fault::read_fault);
    }
    if (got == 0) return fail(Fault::end_of_file);  // the file shrank under us
    done += got;
  }
  return {};
}

std::expected<NameAt, Error> name_at(const std::filesystem::path& path) {
  // The name itself, not what a link or junction there points at.
  HANDLE h = ::CreateFileW(text::system_path(path).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return NameAt{};
    return fail(system_error(code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!known || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return NameAt{NameKind::other};
  const FileIdentity id = identity_of(info);
  return NameAt{NameKind::regular_file, id.inode, id.device};
}

std::expected<NewFile, Error> NewFile::create(const std::filesystem::path& path) {
  // CREATE_NEW fails on any name that exists, a link included.
  HANDLE h = ::CreateFileW(text::system_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_write_error());
  return NewFile(as_native(h), path);
}

NewFile::NewFile(NewFile&& other) noexcept
    : fd_(std::exchange(other.fd_, no_file)), path_(std::exchange(other.path_, {})) {}

NewFile::~NewFile() {
  if (fd_ != no_file) ::CloseHandle(handle_of(fd_));
  if (!path_.empty()) ::DeleteFileW(text::system_path(path_).c_str());
}

std::expected<void, Error> NewFile::write_all(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(handle_of(fd_), bytes.data(), want, &put, nullptr)) return std::unexpected(last_write_error());
    bytes = bytes.subspan(put);
  }
  return {};
}

std::expected<void, Error> NewFile::replace(const std::filesystem::path& target) {
  if (!::FlushFileBuffers(handle_of(fd_))) return std::unexpected(last_write_error());
  const BOOL closed = ::CloseHandle(handle_of(std::exchange(fd_, no_file)));
  if (!closed) return std::unexpected(last_write_error());
  // Write-through: the call returns once the new name is on the disk.
  if (!::MoveFileExW(text::system_path(path_).c_str(), text::system_path(target).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(last_write_error());
  path_.clear();
  return {};
}

std::expected<void, Error> remove_durably(const std::filesystem::path& path) {
  if (!::DeleteFileW(text::system_path(path).c_str())) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(write_error(code));
  }
  return {};
}

void remove_quietly(const std::filesystem::path& path) { ::DeleteFileW(text::system_path(path).c_str()); }

std::expected<FileLock, Error> FileLock::acquire(const std::filesystem::path& path,
                                                 std::chrono::milliseconds wait) {
  HANDLE h = ::CreateFileW(text::system_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_write_error());
  // Tried again until `wait` has passed; a lock held by another is ERROR_LOCK_VIOLATION.
  const auto give_up = std::chrono::steady_clock::now() + wait;
  DWORD pause = 1;
  for (;;) {
    OVERLAPPED whole{};
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) break;
    const DWORD code = ::GetLastError();
    if (code != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= give_up) {
      ::CloseHandle(h);
      return std::unexpected(code == ERROR_LOCK_VIOLATION ? Error(Fault::in_use) : write_error(code));
    }
    ::Sleep(pause);
    pause = std::min<DWORD>(pause * 2, 50);
  }
  return FileLock(as_native(h));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, no_file)) {}

FileLock::~FileLock() {
  if (fd_ == no_file) return;
  OVERLAPPED whole{};
  ::UnlockFileEx(handle_of(fd_), 0, MAXDWORD, MAXDWORD, &whole);
  ::CloseHandle(handle_of(fd_));
}

}  // namespace vdiskd::platform::portable
