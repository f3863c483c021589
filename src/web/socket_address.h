#pragma once
// The text of a socket address, "host:port" or "[host]:port", shared by both socket layers. Each
// includes it after its own system headers, which declare sockaddr_storage, inet_ntop and ntohs.

#include <cstdint>
#include <string>

namespace vdiskd::web {

inline std::string format_address(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  std::string out;
  if (addr.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a6.sin6_addr, host, sizeof host);
    port = ntohs(a6.sin6_port);
    out += '[';
    out += host;
    out += ']';
  } else {
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a4.sin_addr, host, sizeof host);
    port = ntohs(a4.sin_port);
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace vdiskd::web
