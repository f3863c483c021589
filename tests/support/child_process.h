#pragma once
// The vdiskd binary started as a child with a chosen working directory and environment,
// its standard output and error read through pipes, killed when the test ends.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vdiskd::testing {

// The binary under test: the one this build made, or the one TEST_VDISKD_BINARY names (the
// Windows build), started through TEST_VDISKD_EMULATOR when that is set (a Wine launcher).
// The disk_backend line a configuration of a test that opens disks adds (TEST_VDISKD_DISK_BACKEND
// names the backend, for the Windows build under Wine whose VirtDisk is a stub), and the launch
// block's line for it; both empty when the run names none.
inline std::string disk_backend_setting() {
  const char* backend = std::getenv("TEST_VDISKD_DISK_BACKEND");
  return backend && *backend ? "disk_backend = \"" + std::string(backend) + "\"\n" : "";
}
inline std::string disk_backend_launch_line() {
  const char* backend = std::getenv("TEST_VDISKD_DISK_BACKEND");
  return backend && *backend ? "    => [extra] disk_backend: \"" + std::string(backend) + "\"\n" : "";
}

// A path of this system as the binary under test names it: Wine shows the root as drive Z:.
inline std::string path_as_binary_names_it(const std::string& path) {
  const char* emulator = std::getenv("TEST_VDISKD_EMULATOR");
  if (!emulator || !*emulator || path.empty() || path[0] != '/') return path;
  std::string out = "Z:" + path;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

inline std::vector<std::string> vdiskd_command() {
  std::vector<std::string> command;
  if (const char* emulator = std::getenv("TEST_VDISKD_EMULATOR"); emulator && *emulator) command.emplace_back(emulator);
  const char* binary = std::getenv("TEST_VDISKD_BINARY");
  command.emplace_back(binary && *binary ? binary : VDISKD_BINARY);
  return command;
}

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // `environment` is the whole environment of the child ("NAME=value" entries).
  // `command` is the program's path and its arguments.
  ChildProcess(const std::vector<std::string>& command, const std::filesystem::path& cwd,
               const std::vector<std::string>& environment) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    const std::string& program = command.at(0);
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const std::string dir = cwd.string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      int null_in = ::open("/dev/null", O_RDONLY);
      ::dup2(null_in, STDIN_FILENO);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ~ChildProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // Reads standard output until it holds a whole line (line feed included) containing
  // `needle`; false at the deadline or at its end.
  bool wait_for_line(std::string_view needle, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    auto whole = [&] {
      std::size_t at = stdout_.find(needle);
      return at != std::string::npos && stdout_.find('\n', at) != std::string::npos;
    };
    while (!whole()) {
      if (out_ < 0 && err_ < 0) return false;
      if (!read_some(deadline)) return false;
    }
    return true;
  }

  // Reads both streams to their end and reaps the child: its exit status, or nothing when it
  // neither ends nor closes its streams in time (or ends by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (out_ >= 0 || err_ >= 0)
      if (!read_some(deadline)) return std::nullopt;
    while (!status_) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        status_ = status;
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      ::usleep(10000);
    }
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

  // Whatever arrives within the time given, without waiting for the end.
  void drain(std::chrono::milliseconds time) {
    const auto deadline = Clock::now() + time;
    while ((out_ >= 0 || err_ >= 0) && read_some(deadline)) {
    }
  }

  pid_t pid() const { return pid_; }
  // The signal that ended the child once wait_exit has reaped it; 0 when it exited by itself.
  int end_signal() const { return status_ && WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0; }
  const std::string& stdout_text() const { return stdout_; }
  const std::string& stderr_text() const { return stderr_; }

 private:
  // One round of poll and read; false at the deadline.
  bool read_some(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready <= 0) return ready < 0 && errno == EINTR;
    read_from(fds[0], out_, stdout_);
    read_from(fds[1], err_, stderr_);
    return true;
  }

  static void read_from(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      return;
    }
    if (n < 0 && errno == EINTR) return;
    ::close(fd);
    fd = -1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> status_;
  std::string stdout_;
  std::string stderr_;
};

}  // namespace vdiskd::testing
