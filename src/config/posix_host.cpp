#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

#include "config/host.h"

namespace vdiskd::config::host {

namespace {

struct AddrinfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

bool resolves(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.c_str(), "0", &hints, &found);
  std::unique_ptr<addrinfo, AddrinfoFree> owner(found);
  return rc == 0 && found != nullptr;
}

unsigned processor_count() { return std::thread::hardware_concurrency(); }

std::FILE* open_for_reading(const std::filesystem::path& path) { return std::fopen(path.c_str(), "rb"); }

}  // namespace vdiskd::config::host
