#pragma once
// Request intake: what a request head must be before it can be dispatched at all.

#include <expected>
#include <string>

#include "web/request.h"

namespace vdiskd::web {

// The request for dispatch (target and headers moved out of the head), or the reason it is
// refused, for the line "Bad incoming request: <reason>".
std::expected<Request, std::string> intake(RequestHead& head);

}  // namespace vdiskd::web
