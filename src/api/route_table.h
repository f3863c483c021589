#pragma once
// The six routes of the service, mounted at "/" in this order.

#include <span>

#include "web/route.h"

namespace vdiskd::api {

std::span<const web::RouteEntry> route_table();

}  // namespace vdiskd::api
