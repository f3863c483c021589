#pragma once
// Standard output or error redirected to a file (or stdout to a pseudo-terminal) for the length
// of a test, and environment variables set for a scope.

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace vdiskd::testing {

// Everything written to one standard stream until finish() lands in a file; finish() gives it
// back.
class StreamCapture {
 public:
  StreamCapture(std::FILE* stream, int fd) : stream_(stream), fd_(fd) {
    std::fflush(stream_);
    saved_ = ::dup(fd_);
    int file = ::open((dir_ / "captured").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, fd_);
    ::close(file);
  }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  ~StreamCapture() { restore(); }

  std::string finish() {
    restore();
    return read_file(dir_ / "captured");
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stream_);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  TempDir dir_;
  std::FILE* stream_;
  int fd_;
  int saved_ = -1;
};

// Standard output captured for a scope. Assertions belong after finish(): gtest itself prints
// to stdout.
class StdoutCapture : public StreamCapture {
 public:
  StdoutCapture() : StreamCapture(stdout, STDOUT_FILENO) {}
};

// Standard error captured for a scope (or just kept quiet, when finish() is not called).
class StderrCapture : public StreamCapture {
 public:
  StderrCapture() : StreamCapture(stderr, STDERR_FILENO) {}
};

// A pseudo-terminal on stdout, in raw mode, for the length of a scope; nothing reads it, so
// only short output belongs here.
class StdoutTerminal {
 public:
  StdoutTerminal() {
    std::fflush(stdout);
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::close(slave);
  }
  StdoutTerminal(const StdoutTerminal&) = delete;
  StdoutTerminal& operator=(const StdoutTerminal&) = delete;
  // False where the host has no pseudo-terminals to give.
  bool ok() const { return saved_ >= 0; }

  ~StdoutTerminal() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
    if (master_ >= 0) ::close(master_);
  }

 private:
  int master_ = -1;
  int saved_ = -1;
};

// Sets or clears an environment variable for a scope, restoring the earlier state.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vdiskd::testing
