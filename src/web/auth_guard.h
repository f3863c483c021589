#pragma once
// The guard every route runs first: the request must carry the configured key in `auth_key`.

#include <expected>

#include "web/http.h"
#include "web/request.h"

namespace vdiskd::web {

// Proof that a request carries the key; holds nothing.
struct AuthKeyGuard {
  // 401 when the header is absent or its first value differs from AuthKey in length or bytes.
  static std::expected<AuthKeyGuard, HttpStatus> from_request(const Request& request);
};

}  // namespace vdiskd::web
