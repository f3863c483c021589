#pragma once
// An owned file descriptor with positioned reads, the file's identity, and errno mapped to the
// Win32 codes the VirtDisk-shaped layer reports.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

namespace vdiskd::platform::portable {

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
  // ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND (a folder on the way is missing or not a
  // folder), ERROR_ACCESS_DENIED (no permission, a folder, a read-only file system).
  static std::expected<File, std::uint32_t> open(const std::filesystem::path& path, bool writable);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // As the file was when opened; identity() looks again.
  std::uint64_t size() const { return opened_.size; }
  const FileIdentity& opened_identity() const { return opened_; }
  std::expected<FileIdentity, std::uint32_t> identity() const;

  // Reads exactly out.size() bytes at offset; a range past the end of the file is
  // ERROR_HANDLE_EOF, an I/O error ERROR_READ_FAULT.
  std::expected<void, std::uint32_t> read_exact(std::uint64_t offset, std::span<std::byte> out) const;
  // True when [offset, offset + length) lies inside the file (without overflow). A range past
  // the size the file had when opened is looked at again against its size now: a disk in use
  // grows by blocks appended after the open, and its tables already point at them.
  bool contains(std::uint64_t offset, std::uint64_t length) const;

 private:
  File(int fd, const FileIdentity& opened) : fd_(fd), opened_(opened) {}
  int fd_ = -1;
  FileIdentity opened_;
};

// errno of a failed open or stat of `path` as a Win32 code.
std::uint32_t win32_code_for_open_errno(int err, const std::filesystem::path& path);

}  // namespace vdiskd::platform::portable
