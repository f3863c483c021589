// The service under systemd's Type=notify: the test plays the service manager, a datagram socket
// that NOTIFY_SOCKET names. "READY=1" must come once the port accepts, "STOPPING=1" on SIGTERM,
// which still ends the process as it did; without a manager listening the service serves alike.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace vdiskd::testing {
namespace {

using namespace std::chrono_literals;

// A datagram socket bound at a path or, for a name that starts with '@', in the abstract
// namespace; receives what the service sends.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  bool bound() const { return bound_; }

  // The next datagram, or nothing within the time given.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  Fd fd_;
  bool bound_ = false;
};

struct NotifyCase {
  std::string name;
  std::string socket;  // "<dir>" stands for the test's folder; empty: no NOTIFY_SOCKET at all
  bool listening;      // whether the test binds that socket
};

void PrintTo(const NotifyCase& c, std::ostream* out) { *out << c.name; }

class ServiceNotify : public ::testing::TestWithParam<NotifyCase> {};

TEST_P(ServiceNotify, ReadyOnceThePortAcceptsAndStoppingOnSigterm) {
  if (std::getenv("TEST_VDISKD_EMULATOR")) GTEST_SKIP() << "systemd's notify socket is no part of the Windows build";
  const NotifyCase& c = GetParam();
  TempDir dir;
  std::string name = std::regex_replace(c.socket, std::regex("<dir>"), dir.path().string());
  std::optional<NotifySocket> manager;
  if (c.listening) {
    manager.emplace(name);
    ASSERT_TRUE(manager->bound()) << name;
  }
  dir.write("vdiskd.toml", "[production]\naddress = \"127.0.0.1\"\nport = 0\nworkers = 2\nauth_key = \"k\"\n");
  std::vector<std::string> environment{"VDISKD_CLI_COLORS=off"};
  if (!name.empty()) environment.push_back("NOTIFY_SOCKET=" + name);
  ChildProcess vdiskd(vdiskd_command(), dir.path(), environment);

  if (manager) {
    const auto ready = manager->receive(15s);
    ASSERT_EQ(ready, "READY=1") << vdiskd.stdout_text() << vdiskd.stderr_text();
  }
  // The launch line is written before the service reports itself ready.
  ASSERT_TRUE(vdiskd.wait_for_line("has launched from", manager ? 1s : 15s)) << vdiskd.stdout_text();
  std::smatch match;
  const std::string out = vdiskd.stdout_text();
  ASSERT_TRUE(std::regex_search(out, match, std::regex("http://127\\.0\\.0\\.1:([0-9]+)\n")));
  const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));
  auto answer = round_trip(port, "GET /vdisk/x/info HTTP/1.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 401")) << *answer;

  ASSERT_EQ(::kill(vdiskd.pid(), SIGTERM), 0);
  if (manager) {
    EXPECT_EQ(manager->receive(15s), "STOPPING=1");
  }
  EXPECT_EQ(vdiskd.wait_exit(15s), std::nullopt) << "it exited by itself";
  EXPECT_EQ(vdiskd.end_signal(), SIGTERM);
  if (manager) {
    EXPECT_EQ(manager->receive(100ms), std::nullopt) << "more than READY and STOPPING";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, ServiceNotify,
    ::testing::Values(NotifyCase{"PathSocket", "<dir>/notify", true},
                      NotifyCase{"AbstractSocket", "@vdiskd-notify-test-" + std::to_string(::getpid()), true},
                      // A manager that went away, or a name of a form this service does not speak.
                      NotifyCase{"NobodyListening", "<dir>/gone", false},
                      NotifyCase{"VsockForm", "vsock:2:1234", false},
                      NotifyCase{"NoVariable", "", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vdiskd::testing
