#pragma once
// Owned files with positioned reads and the file's identity, the few writing steps of the
// tracking record, and the host's failures as Faults (a Windows system code the layer has no
// Fault for is carried as it is). What every host shares in file.cpp, POSIX in posix_file.cpp,
// Win32 in windows_file.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/portable/fault.h"

namespace vdiskd::platform::portable {

// A file descriptor, or a HANDLE's value under Windows; -1 (INVALID_HANDLE_VALUE) for none.
using NativeFile = std::intptr_t;
inline constexpr NativeFile no_file = -1;

// What changes when a file is written: used to tell whether content may have changed.
struct FileIdentity {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class File {
 public:
  // file_not_found, folder_not_found (a folder on the way is missing or not a folder),
  // access_denied (no permission, a folder, a read-only file system).
  static std::expected<File, Error> open(const std::filesystem::path& path, bool writable);
  // Bytes held in memory, read as a file: an image handed over whole (the fuzzers, the reader
  // tests). It has no handle, so none of its stretches is sent as file bytes, and its identity is
  // its size alone. The bytes must not change while the file is open.
  static File in_memory(std::shared_ptr<const std::string> bytes);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // no_file for a file in memory.
  NativeFile handle() const { return fd_; }
  // As the file was when opened; identity() looks again.
  std::uint64_t size() const { return opened_.size; }
  const FileIdentity& opened_identity() const { return opened_; }
  std::expected<FileIdentity, Error> identity() const;

  // Reads exactly out.size() bytes at offset; a range past the end of the file is
  // end_of_file, an I/O error read_fault.
  std::expected<void, Error> read_exact(std::uint64_t offset, std::span<std::byte> out) const;
  // True when [offset, offset + length) lies inside the file (without overflow). A range past
  // the size the file had when opened is looked at again against its size now: a disk in use
  // grows by blocks appended after the open, and its tables already point at them.
  bool contains(std::uint64_t offset, std::uint64_t length) const;

 private:
  File(NativeFile fd, const FileIdentity& opened) : fd_(fd), opened_(opened) {}
  // The host's side, in posix_file.cpp and windows_file.cpp.
  static void close_native(NativeFile fd);
  static std::expected<FileIdentity, Error> native_identity(NativeFile fd);
  static std::expected<void, Error> native_read(NativeFile fd, std::uint64_t offset, std::span<std::byte> out);

  NativeFile fd_ = no_file;
  FileIdentity opened_;
  std::shared_ptr<const std::string> memory_;  // the bytes of a file in memory
};

// What stands at a name, looked at without following a link there; for a regular file, its
// identity's inode and device, to tell it from another file put under the name later.
enum class NameKind { absent, regular_file, other };
struct NameAt {
  NameKind kind = NameKind::absent;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
};
std::expected<NameAt, Error> name_at(const std::filesystem::path& path);

// A file made new for writing: never through a name that exists already (nor a link planted
// there), readable by its owner only. Released unfinished, it is closed and removed.
class NewFile {
 public:
  static std::expected<NewFile, Error> create(const std::filesystem::path& path);
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  ~NewFile();

  // disk_full, access_denied or write_fault on failure, here and below.
  std::expected<void, Error> write_all(std::span<const std::byte> bytes);
  // Flushes the content to the disk, closes the file and puts it in place of `target` as one
  // step that survives a crash: afterwards `target` holds either its old or its new content.
  std::expected<void, Error> replace(const std::filesystem::path& target);

 private:
  NewFile(NativeFile fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  NativeFile fd_ = no_file;
  std::filesystem::path path_;  // empty once it took the target's place
};

// Removes the file so that its absence survives a crash; a missing file is no failure.
std::expected<void, Error> remove_durably(const std::filesystem::path& path);
// Removes what may be there, with no report: for leftovers.
void remove_quietly(const std::filesystem::path& path);

// An exclusive lock on a lock file next to what it guards, held until the owner is released; it
// also serialises against other processes. The lock file is its owner's only (0600). A lock still
// held by another after `wait` is Fault::in_use, what a disk in exclusive use gives: a
// holder that never lets go (any local user could be one) costs a request a few seconds, not a worker.
inline constexpr std::chrono::milliseconds lock_wait{3000};
class FileLock {
 public:
  static std::expected<FileLock, Error> acquire(const std::filesystem::path& path,
                                                std::chrono::milliseconds wait = lock_wait);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(NativeFile fd) : fd_(fd) {}
  NativeFile fd_ = no_file;
};

}  // namespace vdiskd::platform::portable
