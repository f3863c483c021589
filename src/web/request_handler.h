#pragma once
// What the connection layer hands each request head to: the pipeline in the service, a small
// stand-in in the connection layer's own tests.

#include "web/body.h"
#include "web/request.h"
#include "web/response.h"

namespace vdiskd::web {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Produces the response for one request head. The body is released (no longer read) when
  // this returns; the connection layer then drains what is left and writes the response.
  virtual Response handle(RequestHead& head, BodyReader& body) const = 0;
};

}  // namespace vdiskd::web
