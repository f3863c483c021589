// Winsock behind the socket interface of socket.h.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "web/readiness.h"
#include "web/socket.h"
#include "web/socket_address.h"

namespace vdiskd::web {

namespace {

// Winsock must be started once per process before its first call; it stays up until exit.
void start_winsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

std::string utf8_from_wide(const wchar_t* text, int units) {
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
  if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, units, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring wide_from_utf8(const std::string& text) {
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  if (size > 0)
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// The system's own message for a Winsock code, as the POSIX side gives strerror's.
std::string system_message(int code) {
  wchar_t* buffer = nullptr;
  DWORD units = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = units > 0 ? utf8_from_wide(buffer, static_cast<int>(units)) : "socket error";
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text;
}

SocketError error_from(int code, SocketError::Kind kind = SocketError::Kind::other) {
  // A receive time limit that ran out (SO_RCVTIMEO).
  if (code == WSAETIMEDOUT || code == WSAEWOULDBLOCK) return SocketError{SocketError::Kind::timeout, "timed out"};
  if (code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN) kind = SocketError::Kind::reset;
  std::string text = system_message(code);
  text += " (os error ";
  text += std::to_string(code);
  text += ')';
  return SocketError{kind, std::move(text), code == WSAEADDRINUSE};
}

SocketError last_error(SocketError::Kind kind = SocketError::Kind::other) {
  return error_from(::WSAGetLastError(), kind);
}

}  // namespace

int last_socket_error_code() { return ::WSAGetLastError(); }
void clear_socket_error() { ::WSASetLastError(0); }
SocketError socket_error_from_code(int code) { return error_from(code); }

namespace {

SOCKET raw(NativeSocket handle) { return static_cast<SOCKET>(handle); }

// Listeners whose handle stop_accepting already closed: closing the handle is what wakes a
// blocked accept under Winsock (shutdown does not), and an accept that comes later must fail at
// once rather than wait on a handle that is gone. Keyed by the owner, since the handle value may
// be handed out again.
std::mutex stopped_mutex;
std::set<const Socket*> stopped_listeners;
std::atomic<bool> any_stopped{false};

bool take_stopped(const Socket* owner) {
  if (!any_stopped.load()) return false;
  std::lock_guard lock(stopped_mutex);
  return stopped_listeners.erase(owner) == 1;
}

bool is_stopped(const Socket* owner) {
  if (!any_stopped.load()) return false;
  std::lock_guard lock(stopped_mutex);
  return stopped_listeners.contains(owner);
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = no_socket; }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (handle_ != no_socket && !take_stopped(this)) ::closesocket(raw(handle_));
    handle_ = other.handle_;
    other.handle_ = no_socket;
  }
  return *this;
}

Socket::~Socket() {
  if (handle_ != no_socket && !take_stopped(this)) ::closesocket(raw(handle_));
}

std::expected<Socket, SocketError> Socket::listen_on(const std::string& address, std::uint16_t port,
                                                     int backlog) {
  start_winsock();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  ADDRINFOW* found = nullptr;
  std::wstring host = wide_from_utf8(address);
  std::wstring service = std::to_wstring(port);
  if (int rc = ::GetAddrInfoW(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return std::unexpected(SocketError{SocketError::Kind::bind, system_message(rc)});
  std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> owner(found, &::FreeAddrInfoW);

  SocketError failure{SocketError::Kind::bind, "no address to bind"};
  for (ADDRINFOW* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Overlapped-capable, as Winsock wants for SO_RCVTIMEO to hold on blocking receives; the
    // accepted sockets inherit it. Not inherited by child processes.
    Socket s(::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!s.valid()) {
      failure = last_error();
      continue;
    }
    // Winsock's SO_REUSEADDR would let another process take over the port; exclusive use is the
    // Windows way to the POSIX meaning.
    BOOL on = TRUE;
    ::setsockopt(raw(s.handle_), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    // "::" takes IPv4 clients too, as on Linux; Winsock's IPv6 sockets are IPv6-only by default.
    if (ai->ai_family == AF_INET6) {
      DWORD v6_only = 0;
      ::setsockopt(raw(s.handle_), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6_only), sizeof v6_only);
    }
    if (::bind(raw(s.handle_), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      failure = last_error(SocketError::Kind::bind);
      continue;
    }
    if (::listen(raw(s.handle_), backlog) != 0) {
      failure = last_error();
      continue;
    }
    return s;
  }
  return std::unexpected(failure);
}

std::expected<std::uint16_t, SocketError> Socket::local_port() const {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getsockname(raw(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::unexpected(last_error());
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

std::expected<Socket, SocketError> Socket::accept() const {
  if (is_stopped(this)) return std::unexpected(error_from(WSAEINTR));
  SOCKET s = ::accept(raw(handle_), nullptr, nullptr);
  if (s != INVALID_SOCKET) return Socket(static_cast<NativeSocket>(s));
  return std::unexpected(last_error());
}

void Socket::stop_accepting() const {
  {
    std::lock_guard lock(stopped_mutex);
    if (!stopped_listeners.insert(this).second) return;
    any_stopped.store(true);
  }
  ::closesocket(raw(handle_));
}

std::expected<std::string, SocketError> Socket::peer_address() const {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getpeername(raw(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::unexpected(last_error());
  return format_address(addr);
}

std::expected<std::size_t, SocketError> Socket::receive(std::span<char> out) const {
  int want = static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX));
  int n = ::recv(raw(handle_), out.data(), want, 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  return std::unexpected(last_error());
}

std::expected<void, SocketError> Socket::send_all(std::span<const char> bytes, SendPace* pace) const {
  while (!bytes.empty()) {
    int want = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    int n = ::send(raw(handle_), bytes.data(), want, 0);
    // A send that ran out of its time limit leaves the socket in no known state (Winsock's
    // SO_SNDTIMEO): it ends the answer, pace or none; the limit is a whole window here.
    if (n == SOCKET_ERROR) return std::unexpected(last_error());
    if (pace && !pace->moved(static_cast<std::uint64_t>(n), SendPace::Clock::now()))
      return std::unexpected(SocketError{SocketError::Kind::timeout, "the peer reads too slowly"});
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {
std::expected<void, SocketError> set_time_limit(NativeSocket handle, int option,
                                                std::optional<std::chrono::milliseconds> limit) {
  DWORD ms = 0;  // no limit
  if (limit) ms = static_cast<DWORD>(std::clamp<long long>(limit->count(), 1, 0x7fffffff));
  if (::setsockopt(raw(handle), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
    return std::unexpected(last_error());
  return {};
}
}  // namespace

std::expected<void, SocketError> Socket::set_read_timeout(std::optional<std::chrono::milliseconds> limit) const {
  return set_time_limit(handle_, SO_RCVTIMEO, limit);
}

std::expected<void, SocketError> Socket::set_send_timeout(std::optional<std::chrono::milliseconds> limit) const {
  return set_time_limit(handle_, SO_SNDTIMEO, limit);
}

std::expected<void, SocketError> Socket::shutdown(ShutdownDirection direction) const {
  static constexpr int how[] = {SD_RECEIVE, SD_SEND, SD_BOTH};
  if (::shutdown(raw(handle_), how[static_cast<int>(direction)]) != 0) return std::unexpected(last_error());
  // Unlike POSIX, a shutdown does not end a receive that another thread is blocked in.
  if (direction == ShutdownDirection::both) ::CancelIoEx(reinterpret_cast<HANDLE>(handle_), nullptr);
  return {};
}

std::expected<void, SocketError> Socket::set_non_blocking(bool on) const {
  u_long mode = on ? 1 : 0;
  if (::ioctlsocket(raw(handle_), FIONBIO, &mode) != 0) return std::unexpected(last_error());
  return {};
}

void Socket::set_no_delay() const {
  BOOL on = TRUE;
  ::setsockopt(raw(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// WSAPoll over every watched socket: a few thousand at most, each looked at once per wait.
struct Readiness::Impl {
  std::vector<WSAPOLLFD> fds;
  std::vector<std::uint64_t> keys;
  std::unordered_map<NativeSocket, std::size_t> index;  // socket -> its place in fds
};

Readiness::Readiness() : impl_(std::make_unique<Impl>()) {}
Readiness::~Readiness() = default;

void Readiness::watch(NativeSocket socket, std::uint64_t key, unsigned interest) {
  SHORT events = static_cast<SHORT>((interest & readable ? POLLRDNORM : 0) | (interest & writable ? POLLWRNORM : 0));
  auto found = impl_->index.find(socket);
  if (found == impl_->index.end()) {
    impl_->index.emplace(socket, impl_->fds.size());
    impl_->fds.push_back(WSAPOLLFD{static_cast<SOCKET>(socket), events, 0});
    impl_->keys.push_back(key);
    return;
  }
  impl_->fds[found->second].events = events;
  impl_->keys[found->second] = key;
}

void Readiness::forget(NativeSocket socket) {
  auto found = impl_->index.find(socket);
  if (found == impl_->index.end()) return;
  const std::size_t at = found->second;
  const std::size_t last = impl_->fds.size() - 1;
  impl_->index.erase(found);
  if (at != last) {
    impl_->fds[at] = impl_->fds[last];
    impl_->keys[at] = impl_->keys[last];
    impl_->index[static_cast<NativeSocket>(impl_->fds[at].fd)] = at;
  }
  impl_->fds.pop_back();
  impl_->keys.pop_back();
}

void Readiness::wait(std::chrono::milliseconds limit, std::vector<Event>& out) {
  out.clear();
  const INT timeout = static_cast<INT>(std::clamp<long long>(limit.count(), 0, 0x7fffffff));
  // WSAPoll takes no empty set: an idle wait is a sleep.
  bool any = std::any_of(impl_->fds.begin(), impl_->fds.end(), [](const WSAPOLLFD& f) { return f.events != 0; });
  if (!any) {
    ::Sleep(static_cast<DWORD>(timeout));
    return;
  }
  int n = ::WSAPoll(impl_->fds.data(), static_cast<ULONG>(impl_->fds.size()), timeout);
  if (n <= 0) return;
  for (std::size_t i = 0; i < impl_->fds.size(); ++i) {
    const SHORT got = impl_->fds[i].revents;
    if (got == 0) continue;
    unsigned ready = 0;
    if (got & POLLRDNORM) ready |= readable;
    if (got & POLLWRNORM) ready |= writable;
    if (got & (POLLERR | POLLHUP | POLLNVAL)) ready |= readable | writable;
    out.push_back(Event{impl_->keys[i], ready});
  }
}

// A Winsock send that ran out of its time limit leaves the socket in no known state: the limit
// is the whole window, and its end ends the connection.
std::chrono::milliseconds SendPace::send_time_limit() const { return window_; }

// No call here sends a file's bytes to a socket without a copy: the response writer copies them.
bool Socket::sends_files() { return false; }

std::expected<void, SocketError> Socket::send_file(std::intptr_t, std::uint64_t, std::uint64_t, SendPace*) const {
  return std::unexpected(SocketError{SocketError::Kind::other, "files cannot be sent on this socket"});
}

std::expected<void, SocketError> Socket::send_zeros(std::uint64_t, SendPace*) const {
  return std::unexpected(SocketError{SocketError::Kind::other, "zeros cannot be sent on this socket"});
}

}  // namespace vdiskd::web
