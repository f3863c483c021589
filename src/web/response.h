#pragma once
// A response as handlers and the pipeline build it and the response writer puts it on the wire.

#include <optional>
#include <string>

#include "web/body.h"
#include "web/http.h"

namespace vdiskd::web {

struct Response {
  std::optional<HttpStatus> status;  // absent: 200 OK
  Headers headers;
  ResponseBody body;

  HttpStatus effective_status() const { return status.value_or(HttpStatus{200}); }
  static SizedBody sized(std::string bytes) {
    std::uint64_t n = bytes.size();
    return SizedBody{std::move(bytes), n};
  }
};

}  // namespace vdiskd::web
