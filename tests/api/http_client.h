/*
 * Sends one HTTP/1.1 request over a loopback TCP connection and turns the raw reply into a status,
 * headers and body. A call to request() opens a Connection, writes the whole request, reads until
 * the stream ends and hands the text to parse_answer(). The request asks for "Connection: close",
 * because the end of the stream is what marks the end of the answer. A failed connect, a failed
 * send or an unparsable reply yields nullopt.
 */
#pragma once
// A raw HTTP/1.1 client over loopback with time limits, for the end-to-end tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/http.h"

namespace vdiskd::testing {

class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Ten seconds for each blocking call, set before connect so that a stuck server cannot hang
    // the test.
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // The descriptor has one owner; a copy would close it a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // ends the process.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Up to `n` bytes; 0 at the end or after the time limit.
  std::size_t receive(char* out, std::size_t n) {
    ssize_t got = ::recv(fd_, out, n, 0);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  std::string receive_all() {
    std::string out;
    char buffer[65536];
    // A time limit ends this loop just as a close does, so the result may be a partial answer.
    for (std::size_t n; (n = receive(buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a later close, such as the destructor's, do nothing.
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

struct HttpAnswer {
  int status = 0;
  web::Headers headers;
  std::string body;
  std::string header(std::string_view name) const {
    const web::Header* h = web::find_header(headers, name);
    // Lets a test tell a missing header from an empty one.
    return h ? h->value : "<absent>";
  }
};

// The answer as read until the server closed the connection; bodies are taken as they come
// (the answers here carry a Content-Length or none at all).
inline std::optional<HttpAnswer> parse_answer(const std::string& raw) {
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return std::nullopt;
  HttpAnswer answer;
  // "HTTP/1.1 " takes 9 characters, so the code sits at 9 to 11, which the length check above
  // guarantees exist.
  answer.status = std::stoi(raw.substr(9, 3));
  std::size_t at = raw.find("\r\n") + 2;
  // The last header's line break starts at `end`, so `at` then becomes end + 2 and the loop stops.
  while (at < end) {
    std::size_t line_end = raw.find("\r\n", at);
    std::string line = raw.substr(at, line_end - at);
    std::size_t colon = line.find(':');
    answer.headers.push_back({line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1))});
    at = line_end + 2;
  }
  answer.body = raw.substr(end + 4);
  return answer;
}

// Each line in `extra_headers` must bring its own CRLF.
inline std::optional<HttpAnswer> request(std::uint16_t port, std::string_view method, std::string_view target,
                                         std::string_view key, std::string_view body = {},
                                         std::string_view extra_headers = {}) {
  Connection connection(port);
  if (!connection.connected()) return std::nullopt;
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" +
                     "Connection: close\r\nauth_key: " + std::string(key) + "\r\n" + std::string(extra_headers);
  // An empty POST still states a length of 0.
  if (!body.empty() || method == "POST")
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  if (!connection.send(text)) return std::nullopt;
  return parse_answer(connection.receive_all());
}

// A file path as one percent-encoded segment.
inline std::string encode_segment(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so bytes from 0x80 up give valid indexes into `hex`; '/' (0x2F) becomes "%2F" and
  // cannot split the segment.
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
