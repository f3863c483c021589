#pragma once
// The format of a request, compared with the format a route declares.

#include <optional>

#include "web/media_type.h"
#include "web/request.h"

namespace vdiskd::web {

// For methods that carry a body: the Content-Type (nullopt when absent or not a media type).
// For the others: the preferred Accept entry, "*/*" without an Accept header.
std::optional<MediaType> request_format(const Request& request);

}  // namespace vdiskd::web
