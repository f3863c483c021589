#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <memory>

#include "config/host.h"
#include "text/host_path.h"

namespace vdiskd::config::host {

namespace {

struct AddrinfoFree {
  void operator()(ADDRINFOW* list) const { ::FreeAddrInfoW(list); }
};

}  // namespace

// The settings are read before anything else starts Winsock, and its resolver needs it; the
// names are UTF-8 and the resolver's wide form takes them all.
bool resolves(const std::string& name) {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return false;
  std::wstring wide;
  if (!name.empty()) {
    int size = ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    wide.resize(static_cast<std::size_t>(size > 0 ? size : 0));
    if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), size);
  }
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  const int rc = ::GetAddrInfoW(wide.c_str(), L"0", &hints, &found);
  std::unique_ptr<ADDRINFOW, AddrinfoFree> owner(found);
  return rc == 0 && found != nullptr;
}

unsigned processor_count() { return ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS); }

std::FILE* open_for_reading(const std::filesystem::path& path) {
  return ::_wfopen(text::system_path(path).c_str(), L"rb");
}

}  // namespace vdiskd::config::host
