#include "backup/file_ops.h"

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace vdiskd::backup {

namespace {

class SystemFileOps final : public FileOps {
 public:
  ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
    return ::pwrite(fd, data, size, offset);
  }
  int fsync(int fd) override { return ::fsync(fd); }
  int rename(const char* from, const char* to) override { return std::rename(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }
};

FileOps* current = nullptr;
std::int64_t (*clock)() = nullptr;

}  // namespace

FileOps& system_file_ops() {
  static SystemFileOps ops;
  return ops;
}

FileOps& file_ops() { return current != nullptr ? *current : system_file_ops(); }

void use_file_ops(FileOps& ops) { current = &ops; }

std::int64_t run_time() { return clock != nullptr ? clock() : static_cast<std::int64_t>(std::time(nullptr)); }

void use_clock(std::int64_t (*c)()) { clock = c; }

}  // namespace vdiskd::backup
