#include "web/request_format.h"

#include "web/accept.h"

namespace vdiskd::web {

std::optional<MediaType> request_format(const Request& request) {
  if (carries_body(request.method)) {
    const Header* content_type = request.header("Content-Type");
    if (!content_type) return std::nullopt;
    return parse_media_type(content_type->value);
  }
  return preferred_accept(request.headers).value_or(MediaType{"*", "*", {}});
}

}  // namespace vdiskd::web
