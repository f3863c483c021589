#include "service_manager/service_manager.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vdiskd::service_manager {

// systemd starts a unit of Type=notify with NOTIFY_SOCKET naming a datagram socket of its own, and
// counts the unit started only when the service sends "READY=1" there; "STOPPING=1" tells it that
// a stop has begun (sd_notify(3), the protocol: one datagram of newline-separated assignments). A
// name starting with '@' is an abstract socket: '@' stands for the leading NUL and the name is not
// NUL-terminated. Without the variable nothing is sent and nothing else changes.
namespace {

sockaddr_un notify_address{};
socklen_t notify_length = 0;  // 0: no service manager to tell
int notify_socket = -1;

bool open_notify_socket() {
  const char* variable = std::getenv("NOTIFY_SOCKET");
  if (!variable) return false;
  const std::string_view name(variable);
  // Other forms (vsock: for virtual machines) are not ours to serve.
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@')) return false;
  if (name.size() >= sizeof notify_address.sun_path) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  notify_address.sun_family = AF_UNIX;
  std::memcpy(notify_address.sun_path, name.data(), name.size());
  if (name[0] == '@') notify_address.sun_path[0] = '\0';
  notify_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  notify_socket = fd;
  return true;
}

// Async-signal-safe: the stop handler sends too. A manager that is gone is no reason to fail.
void notify(std::string_view message) {
  if (notify_socket < 0) return;
  ::sendto(notify_socket, message.data(), message.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&notify_address), notify_length);
}

// A stop is SIGTERM, which ends the process. It still ends it, by the same signal (so the
// manager sees the status it always saw), once the manager knows that the stop has begun.
extern "C" void on_stop(int signal_number) {
  notify("STOPPING=1");
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

int run(int (*start)(), bool) {
  if (open_notify_socket()) {
    struct sigaction action {};
    action.sa_handler = on_stop;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
  }
  return start();
}

void report_running() { notify("READY=1"); }

std::chrono::seconds bind_retry_window() { return std::chrono::seconds{0}; }

void report_starting(std::chrono::milliseconds) {}

std::optional<std::filesystem::path> configuration_folder() { return std::nullopt; }

}  // namespace vdiskd::service_manager
