// vdiskd-backup with file operations that fail at a chosen call: VDISKD_FAULT="KIND:N:ACTION",
// KIND write, fsync, rename, unlink or any, N the call of that kind (from 1), ACTION kill (the
// process ends by SIGKILL before the call) or enospc (that call and every later write or flush
// fails as on a full disk). VDISKD_FAKE_TIME: the seconds since the epoch a backup gives its
// points. A test build only: the installed program reads no such variable.

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "backup/backup_run.h"
#include "backup/file_ops.h"

namespace {

using vdiskd::backup::FileOps;

class FaultyOps final : public FileOps {
 public:
  FaultyOps(std::string kind, long at, bool kill) : kind_(std::move(kind)), at_(at), kill_(kill) {}

  ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
    if (fault("write")) return -1;
    return real().pwrite(fd, data, size, offset);
  }
  int fsync(int fd) override { return fault("fsync") ? -1 : real().fsync(fd); }
  int rename(const char* from, const char* to) override { return fault("rename") ? -1 : real().rename(from, to); }
  int unlink(const char* path) override { return fault("unlink") ? -1 : real().unlink(path); }

 private:
  static FileOps& real() { return vdiskd::backup::system_file_ops(); }

  // The repository's calls come from several threads: they are counted one at a time.
  bool fault(const char* kind) {
    if (kind_ != "any" && kind_ != kind) return false;
    std::lock_guard lock(mutex_);
    if (full_) return std::string(kind) == "write" || std::string(kind) == "fsync" ? (errno = ENOSPC, true) : false;
    if (++calls_ != at_) return false;
    if (kill_) ::raise(SIGKILL);
    full_ = true;
    errno = ENOSPC;
    return true;
  }

  std::string kind_;
  long at_;
  bool kill_;
  std::mutex mutex_;
  long calls_ = 0;
  bool full_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  static FaultyOps* ops = nullptr;
  if (const char* fault = std::getenv("VDISKD_FAULT")) {
    const std::string text = fault;
    const auto a = text.find(':'), b = text.rfind(':');
    if (a != std::string::npos && b != a) {
      ops = new FaultyOps(text.substr(0, a), std::atol(text.substr(a + 1, b - a - 1).c_str()), text.substr(b + 1) == "kill");
      vdiskd::backup::use_file_ops(*ops);
    }
  }
  if (std::getenv("VDISKD_FAKE_TIME") != nullptr)
    vdiskd::backup::use_clock([]() -> std::int64_t { return std::atoll(std::getenv("VDISKD_FAKE_TIME")); });
  return vdiskd::backup::client_main(std::vector<std::string>(argv + 1, argv + argc), std::getenv("VDISKD_AUTH_KEY"));
}
