#pragma once
// How a request appears in the console log.

#include <string>

#include "web/request.h"

namespace vdiskd::web {

// "GET /vdisk/x/info application/json": the method (green), the target as received (blue) and,
// unless it is "any", the request's format (yellow).
std::string describe_request(const Request& request);

}  // namespace vdiskd::web
