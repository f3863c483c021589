#include "config/address_check.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <memory>
#include <string>

namespace vdiskd::config {
namespace {

#ifdef _WIN32
// The settings are read before anything else starts Winsock, and its resolver needs it; the
// names are UTF-8 and the resolver's wide form takes them all.
using AddressInfo = ADDRINFOW;
struct AddrinfoFree {
  void operator()(ADDRINFOW* list) const { ::FreeAddrInfoW(list); }
};

int resolve(const std::string& name, ADDRINFOW* hints, ADDRINFOW** found) {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return WSANOTINITIALISED;
  std::wstring wide;
  if (!name.empty()) {
    int size = ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    wide.resize(static_cast<std::size_t>(size > 0 ? size : 0));
    if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), size);
  }
  return ::GetAddrInfoW(wide.c_str(), L"0", hints, found);
}
#else
using AddressInfo = addrinfo;
struct AddrinfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

int resolve(const std::string& name, addrinfo* hints, addrinfo** found) {
  return getaddrinfo(name.c_str(), "0", hints, found);
}
#endif

}  // namespace

bool resolves(std::string_view host) {
  std::string name(host);
  // An embedded NUL would make the resolver look at a shorter name than the one configured.
  if (name.find('\0') != std::string::npos) return false;
  AddressInfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddressInfo* found = nullptr;
  int rc = resolve(name, &hints, &found);
  std::unique_ptr<AddressInfo, AddrinfoFree> owner(found);
  return rc == 0 && found != nullptr;
}

}  // namespace vdiskd::config
