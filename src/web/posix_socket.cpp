#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "web/posix_paced.h"
#include "web/socket.h"
#include "web/socket_address.h"

namespace vdiskd::web {

namespace {

SocketError error_from(int code, SocketError::Kind kind = SocketError::Kind::other) {
  if (code == EAGAIN || code == EWOULDBLOCK) return SocketError{SocketError::Kind::timeout, "timed out"};
  if (code == ECONNRESET || code == EPIPE || code == ECONNABORTED) kind = SocketError::Kind::reset;
  std::string text = std::strerror(code);
  text += " (os error ";
  text += std::to_string(code);
  text += ')';
  return SocketError{kind, std::move(text), code == EADDRINUSE};
}

SocketError last_error(SocketError::Kind kind = SocketError::Kind::other) { return error_from(errno, kind); }

}  // namespace

int last_socket_error_code() { return errno; }
void clear_socket_error() { errno = 0; }
SocketError socket_error_from_code(int code) { return error_from(code); }

namespace {

// TLS writes go through write(2) inside OpenSSL, where MSG_NOSIGNAL cannot be passed; a peer that
// vanishes mid-answer must give an error, not end the process.
void ignore_broken_pipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

// After a send that moved `n` bytes (-1: it failed with errno): whether to go on. A wait that ran
// out of the send time limit is no failure while the pace holds.
std::expected<void, SocketError> paced(SendPace* pace, ssize_t n) {
  if (n < 0) {
    if (pace && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (pace->moved(0, SendPace::Clock::now())) return {};
      return std::unexpected(SocketError{SocketError::Kind::timeout, "the peer reads too slowly"});
    }
    return std::unexpected(last_error());
  }
  if (pace && !pace->moved(static_cast<std::uint64_t>(n), SendPace::Clock::now()))
    return std::unexpected(SocketError{SocketError::Kind::timeout, "the peer reads too slowly"});
  return {};
}

Socket::Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (handle_ >= 0) ::close(handle_);
}

std::expected<Socket, SocketError> Socket::listen_on(const std::string& address, std::uint16_t port,
                                                     int backlog) {
  ignore_broken_pipe();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found); rc != 0)
    return std::unexpected(SocketError{SocketError::Kind::bind, ::gai_strerror(rc)});
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);

  SocketError failure{SocketError::Kind::bind, "no address to bind"};
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!s.valid()) {
      failure = last_error();
      continue;
    }
    int on = 1;
    ::setsockopt(s.handle_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // "::" takes IPv4 clients too, whatever the host's default (net.ipv6.bindv6only).
    if (ai->ai_family == AF_INET6) {
      int v6_only = 0;
      ::setsockopt(s.handle_, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
    }
    if (::bind(s.handle_, ai->ai_addr, ai->ai_addrlen) != 0) {
      failure = last_error(SocketError::Kind::bind);
      continue;
    }
    if (::listen(s.handle_, backlog) != 0) {
      failure = last_error();
      continue;
    }
    return s;
  }
  return std::unexpected(failure);
}

std::expected<std::uint16_t, SocketError> Socket::local_port() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::unexpected(last_error());
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

std::expected<Socket, SocketError> Socket::accept() const {
  for (;;) {
    int fd = ::accept4(handle_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

void Socket::stop_accepting() const { ::shutdown(handle_, SHUT_RDWR); }

std::expected<std::string, SocketError> Socket::peer_address() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(handle_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::unexpected(last_error());
  return format_address(addr);
}

std::expected<std::size_t, SocketError> Socket::receive(std::span<char> out) const {
  for (;;) {
    ssize_t n = ::recv(handle_, out.data(), out.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<void, SocketError> Socket::send_all(std::span<const char> bytes, SendPace* pace) const {
  while (!bytes.empty()) {
    ssize_t n = ::send(handle_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (auto go_on = paced(pace, n); !go_on) return go_on;
    if (n > 0) bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// A send that ran out of its time limit can go on: the pace looks at its progress each slice.
std::chrono::milliseconds SendPace::send_time_limit() const { return slice(); }

bool Socket::sends_files() { return true; }

std::expected<void, SocketError> Socket::send_zeros(std::uint64_t length, SendPace* pace) const {
  alignas(4096) static const char zeros[4096] = {};
  constexpr std::size_t pages_per_call = 64;
  iovec pages[pages_per_call];
  for (iovec& page : pages) page = iovec{const_cast<char*>(zeros), sizeof zeros};
  while (length > 0) {
    // Every entry names the same page; only the last may be cut short.
    const std::uint64_t want = std::min<std::uint64_t>(length, pages_per_call * sizeof zeros);
    const std::size_t count = static_cast<std::size_t>((want + sizeof zeros - 1) / sizeof zeros);
    pages[count - 1].iov_len = static_cast<std::size_t>(want - (count - 1) * sizeof zeros);
    msghdr message{};
    message.msg_iov = pages;
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(handle_, &message, MSG_NOSIGNAL);
    pages[count - 1].iov_len = sizeof zeros;
    if (n < 0 && errno == EINTR) continue;
    if (auto go_on = paced(pace, n); !go_on) return go_on;
    if (n > 0) length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

namespace {

std::expected<void, SocketError> set_time_limit(int handle, int option, std::optional<std::chrono::milliseconds> limit) {
  timeval tv{};
  if (limit) {
    auto ms = limit->count();
    if (ms <= 0) ms = 1;  // a zero timeval would mean "no limit"
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  if (::setsockopt(handle, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(last_error());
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
  static constexpr int how[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
  if (::shutdown(handle_, how[static_cast<int>(direction)]) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, SocketError> Socket::set_non_blocking(bool on) const {
  int flags = ::fcntl(handle_, F_GETFL);
  if (flags < 0) return std::unexpected(last_error());
  flags = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (::fcntl(handle_, F_SETFL, flags) != 0) return std::unexpected(last_error());
  return {};
}

void Socket::set_no_delay() const {
  int on = 1;
  ::setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace vdiskd::web
