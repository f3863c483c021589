#include "config/address_check.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <string>

namespace vdiskd::config {
namespace {

struct AddrinfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

bool resolves(std::string_view host) {
  std::string name(host);
  // An embedded NUL would make the resolver look at a shorter name than the one configured.
  if (name.find('\0') != std::string::npos) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(name.c_str(), "0", &hints, &found);
  std::unique_ptr<addrinfo, AddrinfoFree> owner(found);
  return rc == 0 && found != nullptr;
}

}  // namespace vdiskd::config
