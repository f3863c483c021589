#pragma once
// vdiskd and vdiskd-backup as the user runs them: the service started from its binary on a
// loopback port of the system's choice, the client run (or killed) with arguments, and the
// disks the client copies.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/loopback.h"
#include "support/http_test_client.h"
#include "support/qemu_images.h"
#include "support/temp_dir.h"
#include "support/vhdx_writer.h"

extern char** environ;

namespace vdiskd::testing {

inline constexpr const char* backup_key = "backup-client-key";
inline constexpr std::uint64_t MiB = 1024 * 1024;

// The service binary, configured by a vdiskd.toml in its own folder.
class ServiceProcess {
 public:
  explicit ServiceProcess(const TempDir& dir, const std::string& extra = "") {
    const auto folder = dir / "service";
    dir.write("service/vdiskd.toml", std::string("[production]\naddress = \"127.0.0.1\"\nport = 0\nworkers = 8\n") +
                                          "auth_key = \"" + backup_key + "\"\n" + extra);
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{VDISKD_BINARY}, folder, std::vector<std::string>{"VDISKD_CLI_COLORS=0"});
    if (!process_->wait_for_line("has launched from", std::chrono::seconds(15)))
      throw std::runtime_error("vdiskd did not start: " + process_->stdout_text() + process_->stderr_text());
    std::smatch match;
    const std::string& out = process_->stdout_text();
    if (!std::regex_search(out, match, std::regex("has launched from (https?)://127\\.0\\.0\\.1:([0-9]+)")))
      throw std::runtime_error("no launch line: " + out);
    port_ = static_cast<std::uint16_t>(std::stoi(match[2]));
    url_ = match[1].str() + "://127.0.0.1:" + match[2].str();
  }

  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }

  // One request with the key, on a connection of its own.
  HttpResponse request(const std::string& method, const std::string& target) const {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nauth_key: " + backup_key +
                       "\r\nConnection: close\r\n";
    if (method == "PUT") text += "Content-Length: 0\r\n";
    return http_exchange(port_, text + "\r\n").value_or(HttpResponse{});
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
  std::string url_;
};

struct ClientResult {
  int status = -1;  // the exit status; -1 when it ended by a signal
  int signal = 0;
  std::string out, err;
};

// vdiskd-backup with its arguments and environment; standard output and error go to files.
class ClientProcess {
 public:
  ClientProcess(const TempDir& dir, const std::vector<std::string>& args, std::vector<std::string> environment,
                const char* binary = VDISKD_BACKUP_BINARY)
      : out_(dir / ("client-out-" + std::to_string(++runs()))), err_(dir / ("client-err-" + std::to_string(runs()))) {
    std::vector<std::string> argv_text{binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start vdiskd-backup");
  }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;
  ~ClientProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  void kill() { ::kill(pid_, SIGKILL); }
  bool running() const {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG | WNOWAIT | WEXITED) == 0;
  }

  ClientResult wait() {
    ClientResult result;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = read_file(out_);
    result.err = read_file(err_);
    return result;
  }

 private:
  static int& runs() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  std::filesystem::path out_, err_;
};

inline std::vector<std::string> key_environment() { return {std::string("VDISKD_AUTH_KEY=") + backup_key}; }

inline ClientResult run_client(const TempDir& dir, const std::vector<std::string>& args,
                               std::vector<std::string> environment = key_environment()) {
  ClientProcess client(dir, args, std::move(environment));
  return client.wait();
}

// A repository made by the client in `dir`, and the commands the tests run on it.
class TestRepository {
 public:
  explicit TestRepository(const TempDir& dir, std::vector<std::string> init_options = {}, const std::string& name = "repo")
      : dir_(dir), path_(dir / name) {
    std::vector<std::string> args{"init", path_.string()};
    args.insert(args.end(), init_options.begin(), init_options.end());
    for (std::size_t i = 0; i + 1 < init_options.size(); ++i)
      if (init_options[i] == "--encrypt") key_options_ = {"--encrypt", init_options[i + 1]};
    ClientResult made = run_client(dir, args, {});
    if (made.status != 0) throw std::runtime_error("init failed: " + made.err);
  }
  const std::filesystem::path& path() const { return path_; }
  void use_path(std::filesystem::path p) { path_ = std::move(p); }
  const std::vector<std::string>& key_options() const { return key_options_; }

  ClientResult backup(const std::string& url, const std::vector<std::string>& disks, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"backup"};
    args.insert(args.end(), key_options_.begin(), key_options_.end());
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    args.insert(args.end(), disks.begin(), disks.end());
    args.push_back(path_.string());
    return run_client(dir_, args);
  }
  // The points, newest first, as `points --json` lists them.
  nlohmann::json points() const {
    ClientResult listed = command({"points", "--json"});
    if (listed.status != 0) throw std::runtime_error("points failed: " + listed.err);
    return nlohmann::json::parse(listed.out);
  }
  ClientResult restore(const std::string& id, const std::filesystem::path& out, const std::string& format = "raw",
                       std::vector<std::string> extra = {}) const {
    extra.insert(extra.end(), {"--format", format, path_.string(), id, out.string()});
    extra.insert(extra.begin(), "restore");
    extra.insert(extra.begin() + 1, key_options_.begin(), key_options_.end());
    return run_client(dir_, extra, {});
  }
  ClientResult check(bool read_data = true) const {
    std::vector<std::string> args{"check", "--json"};
    if (read_data) args.push_back("--read-data");
    return command(args);
  }
  // `args` with the repository's key options and its path at the end.
  ClientResult command(std::vector<std::string> args) const {
    args.insert(args.begin() + 1, key_options_.begin(), key_options_.end());
    args.push_back(path_.string());
    return run_client(dir_, args, {});
  }
  std::filesystem::path index_file(const std::string& id) const { return path_ / "points" / (id + ".index"); }
  std::vector<std::filesystem::path> files(const std::string& folder) const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_ / folder))
      if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  const TempDir& dir_;
  std::filesystem::path path_;
  std::vector<std::string> key_options_;
};

// Bytes the file really occupies on disk.
inline std::uint64_t allocated_bytes(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

inline std::string pattern_bytes(char seed, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  return s;
}

// A disk to back up, with the two contents a test needs: the first, and one after a guest wrote
// to it. `view()` is the guest's raw view as a reader other than ours shows it.
class TestDisk {
 public:
  virtual ~TestDisk() = default;
  virtual bool make(const TempDir& dir) = 0;
  virtual bool write(const TempDir& dir) = 0;
  virtual std::string view(const TempDir& dir) = 0;
  const std::filesystem::path& path() const { return path_; }

 protected:
  std::filesystem::path path_;
};

// An image qemu-img makes and qemu-io writes; qemu-img converts it back for comparison.
class QemuDisk : public TestDisk {
 public:
  QemuDisk(ImageKind kind, std::string size) : kind_(kind), size_(std::move(size)) {}
  bool make(const TempDir& dir) override {
    path_ = dir / (std::string("guest disk.") + kind_.name);
    return make_image(kind_, path_, size_) && guest_write(kind_, path_, 0x31, 0, 3 * MiB) &&
           guest_write(kind_, path_, 0x32, 40 * MiB, 1 * MiB);
  }
  bool write(const TempDir&) override {
    return guest_write(kind_, path_, 0x41, 1 * MiB + 512, 4096) &&
           guest_write(kind_, path_, 0x42, 10 * MiB - 100, 300 * 1024) &&
           guest_write(kind_, path_, 0x00, 40 * MiB, 512 * 1024) &&  // data that becomes zeros
           guest_write(kind_, path_, 0x43, 64 * MiB - 512, 512);
  }
  std::string view(const TempDir& dir) override {
    const auto raw = dir / "qemu-view.raw";
    std::filesystem::remove(raw);
    return guest_view(kind_, path_, raw);
  }
  const ImageKind& kind() const { return kind_; }

 private:
  ImageKind kind_;
  std::string size_;
};

inline constexpr ImageKind fixed_vhd_kind{"vhd", "-f vpc -o subformat=fixed,force_size=on", "vpc"};

// A differencing VHDX over a dynamic parent, written by the fixture writer (qemu reads no VHDX
// chains); the expected view is the writer's.
class DifferencingDisk : public TestDisk {
 public:
  bool make(const TempDir& dir) override {
    VhdxWriter base(disk_size);
    base.data_write_guid(vhdx_test_guid(0xB0));
    view_.assign(disk_size, '\0');
    for (std::uint64_t block : {0, 1, 2, 40}) {
      const std::string data = pattern_bytes(static_cast<char>('A' + block), MiB);
      base.full_block(block, data);
      view_.replace(block * MiB, MiB, data);
    }
    base.write(dir / "base.vhdx");
    path_ = dir / "child.vhdx";
    child_generation(1);
    return true;
  }
  bool write(const TempDir&) override {
    child_generation(2);
    return true;
  }
  std::string view(const TempDir&) override { return view_; }

  // The parent copied to `name` beside it and the child pointed at the copy; the content stays.
  void move_parent(const TempDir& dir, const std::string& name) {
    std::filesystem::copy_file(dir / parent_name_, dir / name);
    parent_name_ = name;
    child_generation(generation_);
  }

 private:
  static constexpr std::uint64_t disk_size = 64 * MiB;

  // Generation 1 replaces block 1; generation 2 also fills block 20, zeroes block 2 of the
  // parent and half of block 40.
  void child_generation(int generation) {
    generation_ = generation;
    VhdxWriter child(disk_size);
    VhdxWriter::Parent parent;
    parent.linkage = vhdx_test_guid(0xB0);
    parent.relative_path = parent_name_;
    child.parent(parent).data_write_guid(vhdx_test_guid(static_cast<std::uint8_t>(0xC0 + generation)));
    const std::string one = pattern_bytes('c', MiB);
    child.full_block(1, one);
    view_.replace(1 * MiB, MiB, one);
    if (generation == 2) {
      const std::string twenty = pattern_bytes('t', MiB);
      child.full_block(20, twenty);
      view_.replace(20 * MiB, MiB, twenty);
      child.zero_block(2);
      view_.replace(2 * MiB, MiB, std::string(MiB, '\0'));
      std::string forty = view_.substr(40 * MiB, MiB);
      forty.replace(0, MiB / 2, std::string(MiB / 2, '\0'));
      child.full_block(40, forty);
      view_.replace(40 * MiB, MiB, forty);
    }
    child.write(path_);
  }

  std::string view_;
  std::string parent_name_ = "base.vhdx";
  int generation_ = 1;
};

}  // namespace vdiskd::testing
