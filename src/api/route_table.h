#pragma once
// The six routes of the service, mounted at "/" in this order, each guarded by the shared key
// (the `auth_key` attach step takes it from the settings) and served with the service context.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "api/service.h"
#include "config/settings.h"
#include "web/http.h"
#include "web/request.h"
#include "web/router.h"

namespace vdiskd::api {

// The entries refer to `service`, which must outlive them.
std::vector<web::RouteEntry> route_table(const ServiceContext& service);

// The configured `auth_key`. Absent or not a string: a fatal stop with "auth_key is a required
// config option: " and the error's debug form, before the service ever listens; it never
// reports a failure to its caller.
std::string attach_auth_key(const config::Settings& settings);

// Proof that a request carries the key; holds nothing.
struct AuthKeyGuard {
  // 401 when the header is absent or its first value differs from the key in length or bytes.
  static std::expected<AuthKeyGuard, web::HttpStatus> from_request(const web::Request& request,
                                                                   std::string_view key);
};

}  // namespace vdiskd::api
