#pragma once
// Whether a connection may carry another request: once from the request, once from the response.

#include <string_view>

#include "web/http.h"

namespace vdiskd::web {

// Some Connection header of the list names the token (compared without letter case).
bool has_connection_token(const Headers& headers, std::string_view token);

// HTTP/1.1 unless "close" is asked for; HTTP/1.0 only when "keep-alive" is.
bool keeps_alive(unsigned version, const Headers& headers);

}  // namespace vdiskd::web
