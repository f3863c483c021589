#pragma once
// A blocking loopback client that speaks HTTP/1.x bytes by hand, so tests see exactly what the
// server put on the wire. Every read gives up after the receive timeout.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vdiskd::testing {

struct RawResponse {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;                                          // framing removed
  std::string raw_body;                                      // as sent (chunk lines included)

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (equal_nocase(n, name)) return v;
    return std::nullopt;
  }
  static bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    set_timeout(timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }

  void set_timeout(std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Exactly n bytes, or nullopt when the connection ended or the timeout ran out first.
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

  // One response; nullopt when the connection ended (or timed out) before a whole one arrived.
  // `head_request`: the answer to a HEAD has no body whatever its headers say.
  std::optional<RawResponse> read_response(bool head_request = false) {
    RawResponse r;
    auto status = read_line();
    if (!status) return std::nullopt;
    r.status_line = *status;
    for (;;) {
      auto line = read_line();
      if (!line) return std::nullopt;
      if (line->empty()) break;
      auto colon = line->find(':');
      std::string value = line->substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line->substr(0, colon), value);
    }
    if (head_request) return r;
    if (auto length = r.header("Content-Length")) {
      auto body = read_exact(std::stoull(*length));
      if (!body) return std::nullopt;
      r.body = r.raw_body = *body;
    } else if (r.header("Transfer-Encoding")) {
      for (;;) {
        auto size_line = read_line();
        if (!size_line) return std::nullopt;
        r.raw_body += *size_line + "\r\n";
        std::size_t size = std::stoul(*size_line, nullptr, 16);
        auto data = read_exact(size + 2);
        if (!data) return std::nullopt;
        r.raw_body += *data;
        if (size == 0) break;
        r.body += data->substr(0, size);
      }
    } else {
      while (fill()) {
      }
      r.body = r.raw_body = std::exchange(buffer_, {});
    }
    return r;
  }

  // True when the server ended the connection (orderly or by reset) before the timeout, with
  // nothing more sent; bytes that did arrive are kept in `leftover`.
  bool closed_by_server() {
    for (;;) {
      char c[4096];
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n > 0) {
        leftover.append(c, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return buffer_.empty() && leftover.empty();
      if (errno == EINTR) continue;
      return errno == ECONNRESET && buffer_.empty() && leftover.empty();
    }
  }

  std::string leftover;

 private:
  bool fill() {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace vdiskd::testing
