#pragma once
// One HTTP/1.1 request per loopback connection, read to the end (the request asks the server
// to close), every read bounded by a receive timeout.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace vdiskd::testing {

struct HttpAnswer {
  std::string status_line;  // empty when no answer came
  std::string head;         // the header lines
  std::string body;
};

inline HttpAnswer http_exchange(std::uint16_t port, const std::string& request, int timeout_seconds = 30) {
  HttpAnswer answer;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  timeval tv{timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string all;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;  // closed, failed or timed out
      all.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const std::size_t line_end = all.find("\r\n"), head_end = all.find("\r\n\r\n");
  if (line_end == std::string::npos || head_end == std::string::npos) return answer;
  answer.status_line = all.substr(0, line_end);
  answer.head = all.substr(line_end + 2, head_end - line_end - 2);
  answer.body = all.substr(head_end + 4);
  return answer;
}

}  // namespace vdiskd::testing
