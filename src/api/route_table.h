#pragma once
// The six routes of the service, mounted at "/" in this order, each guarded by the auth_key and
// served with the service context.

#include <vector>

#include "api/service.h"
#include "web/router.h"

namespace vdiskd::api {

// The entries refer to `service`, which must outlive them.
std::vector<web::RouteEntry> route_table(const ServiceContext& service);

}  // namespace vdiskd::api
