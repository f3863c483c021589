#pragma once
// The file operations through which the repository reaches stable storage: every write, flush,
// rename and removal of a chunk, an index, the configuration or a restored image passes here.
// The program uses the system's own; a test build of the client puts one in front that fails or
// stops the process at a chosen call, to show that a crash or a full disk at any moment leaves
// a repository that checks clean.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vdiskd::backup {

class FileOps {
 public:
  virtual ~FileOps() = default;
  // Like the system calls of the same name: -1 with errno set on failure.
  virtual ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) = 0;
  virtual int fsync(int fd) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
};

// The operations in use: the system's unless a test build chose others.
FileOps& file_ops();
// `ops` must outlive every later call; a test build calls it once, before the run.
void use_file_ops(FileOps& ops);

// The system's own operations, for a test build's wrapper to call through.
FileOps& system_file_ops();

// The time a backup run gives its points, in seconds since the epoch: the system's clock unless
// a test build set another (to make points of other days).
std::int64_t run_time();
void use_clock(std::int64_t (*clock)());

}  // namespace vdiskd::backup
