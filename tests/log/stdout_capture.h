#pragma once
// Standard output redirected to a file (or a pseudo-terminal) for the length of a test.

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace vdiskd::testing {

// Everything written to stdout until finish() lands in a file; finish() gives it back.
// Assertions belong after finish(): gtest itself prints to stdout.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  ~StdoutCapture() { restore(); }

  std::string finish() {
    restore();
    return read_file(dir_ / "stdout");
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  TempDir dir_;
  int saved_ = -1;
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
