#pragma once
// A raw HTTP/1.x client over one loopback TCP connection: it writes the bytes it is given and
// reads responses by their own framing (Content-Length or chunked), so the tests see exactly
// what went over the wire, including what is left after a response and whether the peer closed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vdiskd::testing {

struct WireResponse {
  std::string status_line;  // without CR LF
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  int status() const {
    auto blank = status_line.find(' ');
    return blank == std::string::npos ? 0 : std::atoi(status_line.c_str() + blank + 1);
  }
  // The first value of a header, its name compared without letter case.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (same_letters(n, name)) return v;
    return std::nullopt;
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& header : headers) n += same_letters(header.first, name);
    return n;
  }
  static bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }
};

class SocketClient {
 public:
  explicit SocketClient(std::uint16_t port, int timeout_seconds = 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;
  ~SocketClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Exactly `n` bytes (fewer when the peer closes or the time limit passes).
  std::string read_exactly(std::size_t n) {
    while (buffer_.size() < n && fill()) {
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, out.size());
    return out;
  }

  // One response; `head_only` for the answer to a HEAD request, which announces a length but
  // carries no body. Nothing when the connection ends or stalls before a whole response.
  std::optional<WireResponse> read_response(bool head_only = false) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    WireResponse response;
    std::string_view head(buffer_.data(), end + 2);
    std::size_t line_end = head.find("\r\n");
    response.status_line = std::string(head.substr(0, line_end));
    head.remove_prefix(line_end + 2);
    while (!head.empty()) {
      line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      head.remove_prefix(line_end + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    buffer_.erase(0, end + 4);
    if (head_only) return response;
    if (auto length = response.header("Content-Length")) {
      std::size_t n = std::stoull(*length);
      response.body = read_exactly(n);
      if (response.body.size() != n) return std::nullopt;
    } else if (response.header("Transfer-Encoding")) {
      for (;;) {
        std::string size_line = read_line();
        if (size_line.empty()) return std::nullopt;
        std::size_t n = std::stoull(size_line, nullptr, 16);
        std::string chunk = read_exactly(n + 2);
        if (chunk.size() != n + 2) return std::nullopt;
        if (n == 0) break;
        response.body += chunk.substr(0, n);
      }
    }
    return response;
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
    rest.bytes = std::move(buffer_);
    buffer_.clear();
    return rest;
  }

 private:
  bool fill() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    timed_out_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    return false;
  }

  std::string read_line() {
    std::size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos)
      if (!fill()) return {};
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return line;
  }

  int fd_ = -1;
  std::string buffer_;
  bool timed_out_ = false;
};

}  // namespace vdiskd::testing
