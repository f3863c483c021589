#pragma once
// A blocking HTTP/1.x client over one loopback TCP connection that writes the bytes it is given
// and reads answers by their own framing (Content-Length, chunked, none after a HEAD), so tests
// see exactly what the server put on the wire: what is left after an answer and whether the
// server closed. Every read and write gives up after the connection's time limit.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vdiskd::testing {

struct HttpResponse {
  std::string status_line;                                   // without CR LF; empty when none came
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;                                          // framing removed
  std::string raw_body;                                      // as sent (chunk lines included)

  int status() const {
    auto blank = status_line.find(' ');
    return blank == std::string::npos ? 0 : std::atoi(status_line.c_str() + blank + 1);
  }
  // The first value of a header, its name compared without letter case.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (equal_nocase(n, name)) return v;
    return std::nullopt;
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& header : headers) n += equal_nocase(header.first, name);
    return n;
  }
  static bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
      if (lower(a[i]) != lower(b[i])) return false;
    return true;
  }
};

#ifdef _WIN32
using ClientSocket = SOCKET;
inline constexpr ClientSocket no_client_socket = INVALID_SOCKET;
#else
using ClientSocket = int;
inline constexpr ClientSocket no_client_socket = -1;
#endif

class HttpTestClient {
 public:
  explicit HttpTestClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
#ifdef _WIN32
    static const bool started = [] {
      WSADATA data;
      return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
#else
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
    if (fd_ == no_client_socket) return;
    set_timeout(timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
  }
  HttpTestClient(const HttpTestClient&) = delete;
  HttpTestClient& operator=(const HttpTestClient&) = delete;
  ~HttpTestClient() { close(); }

  bool connected() const { return fd_ != no_client_socket; }
  ClientSocket fd() const { return fd_; }
  void close() {
#ifdef _WIN32
    if (fd_ != no_client_socket) ::closesocket(fd_);
#else
    if (fd_ >= 0) ::close(fd_);
#endif
    fd_ = no_client_socket;
  }

  // The time limit of every later read and write.
  void set_timeout(std::chrono::milliseconds timeout) {
#ifdef _WIN32
    DWORD tv = static_cast<DWORD>(timeout.count());
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
#else
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#endif
  }

  bool send(std::string_view bytes) {
    if (fd_ == no_client_socket) return false;
    while (!bytes.empty()) {
#ifdef _WIN32
      int n = ::send(fd_, bytes.data(), static_cast<int>(bytes.size()), 0);
#else
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
#endif
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Up to `n` bytes as they come; 0 at the end of the connection or after the time limit.
  std::size_t receive(char* out, std::size_t n) {
    if (buffer_.empty() && !fill()) return 0;
    std::size_t got = std::min(n, buffer_.size());
    std::memcpy(out, buffer_.data(), got);
    buffer_.erase(0, got);
    return got;
  }

  // Exactly n bytes, or nullopt when the connection ended or the time limit passed first.
  std::optional<std::string> read_exact(std::size_t n) {
    while (buffer_.size() < n)
      if (!fill()) return std::nullopt;
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  std::optional<std::string> read_line() {  // without its CR LF
    for (;;) {
      auto end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // One answer; nullopt when the connection ended (or timed out) before a whole one arrived.
  // `head_request`: the answer to a HEAD has no body whatever its headers say. An answer with
  // neither a length nor chunks (and a status that allows a body) runs to the end of the
  // connection.
  std::optional<HttpResponse> read_response(bool head_request = false) {
    auto r = read_head();
    if (!r) return std::nullopt;
    const int status = r->status();
    if (head_request || (status >= 100 && status < 200) || status == 204 || status == 304) return r;
    if (auto length = r->header("Content-Length")) {
      auto body = read_exact(std::stoull(*length));
      if (!body) return std::nullopt;
      r->body = r->raw_body = *body;
    } else if (r->header("Transfer-Encoding")) {
      for (;;) {
        auto size_line = read_line();
        if (!size_line || size_line->empty()) return std::nullopt;
        r->raw_body += *size_line + "\r\n";
        std::size_t size = std::stoull(*size_line, nullptr, 16);
        auto data = read_exact(size + 2);
        if (!data) return std::nullopt;
        r->raw_body += *data;
        if (size == 0) break;
        r->body += data->substr(0, size);
      }
    } else {
      r->body = r->raw_body = read_until_close().bytes;
    }
    return r;
  }

  // One answer whose body is whatever came until the server ended the connection (or the time
  // limit passed), whatever its head announced.
  std::optional<HttpResponse> read_response_to_close() {
    auto r = read_head();
    if (!r) return std::nullopt;
    r->body = r->raw_body = read_until_close().bytes;
    return r;
  }

  struct Rest {
    std::string bytes;
    bool closed = false;  // the peer ended the connection (orderly or by reset), not a time-out
  };
  // Everything until the peer ends the connection or the time limit passes.
  Rest read_until_close() {
    Rest rest;
    while (fill()) {
    }
    rest.closed = !timed_out_;
    rest.bytes = std::exchange(buffer_, {});
    return rest;
  }

  // True when the server ended the connection (orderly or by reset) before the time limit, with
  // nothing more sent; bytes that did arrive are kept in `leftover`.
  bool closed_by_server() {
    Rest rest = read_until_close();
    leftover += rest.bytes;
    return rest.closed && leftover.empty();
  }

  std::string leftover;

 private:
  // The status line and headers; nullopt when they did not all arrive or a line is no header.
  std::optional<HttpResponse> read_head() {
    HttpResponse r;
    auto status = read_line();
    if (!status) return std::nullopt;
    r.status_line = *status;
    for (;;) {
      auto line = read_line();
      if (!line) return std::nullopt;
      if (line->empty()) break;
      auto colon = line->find(':');
      if (colon == std::string::npos) return std::nullopt;
      std::string value = line->substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line->substr(0, colon), value);
    }
    return r;
  }

  bool fill() {
    if (fd_ == no_client_socket) return false;
    char chunk[65536];
    for (;;) {
#ifdef _WIN32
      int n = ::recv(fd_, chunk, sizeof chunk, 0);
#else
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
#endif
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
#ifdef _WIN32
      timed_out_ = n < 0 && ::WSAGetLastError() == WSAETIMEDOUT;
#else
      if (n < 0 && errno == EINTR) continue;
      timed_out_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
#endif
      return false;
    }
  }

  ClientSocket fd_ = no_client_socket;
  std::string buffer_;
  bool timed_out_ = false;
};

// One request on a fresh connection, its answer read to the end of the connection (the request
// should ask the server to close); nullopt when no whole head came.
inline std::optional<HttpResponse> http_exchange(std::uint16_t port, std::string_view request,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  HttpTestClient client(port, timeout);
  if (!client.connected() || !client.send(request)) return std::nullopt;
  return client.read_response_to_close();
}

// A file path as one percent-encoded path segment: every byte outside the unreserved set is
// encoded.
inline std::string encode_segment(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace vdiskd::testing
