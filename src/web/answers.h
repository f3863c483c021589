#pragma once
// The answer kinds handlers return, and the warnings of parameter conversion.

#include <expected>
#include <string>
#include <string_view>

#include "web/response.h"
#include "web/route.h"

namespace vdiskd::web {

// A JSON answer from its serialised text: 200 with Content-Type application/json; a
// serialisation error is logged ("JSON failed to serialize: ...") and fails with 500.
RouteOutcome json(std::expected<std::string, std::string> serialised);

// 404 with Content-Type "text/plain; charset=utf-8" and the text as body (a successful answer).
Response not_found(std::string text);

// "Failed to parse '<name>': <error>" (warning, indented); the caller then forwards.
void warn_unconvertible(std::string_view name, std::string_view error);
// "Missing required query parameter '<name>'." (warning, indented); the caller then forwards.
void warn_missing_query(std::string_view name);

}  // namespace vdiskd::web
