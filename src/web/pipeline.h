#pragma once
// The request entry that the connection layer calls once per request head: intake (the 400
// page for requests that cannot be dispatched), the body look-ahead, and dispatch.

#include "web/body.h"
#include "web/request.h"
#include "web/request_handler.h"
#include "web/response.h"
#include "web/router.h"

namespace vdiskd::web {

class Pipeline final : public RequestHandler {
 public:
  explicit Pipeline(const Router& router) : router_(&router) {}

  // Runs intake and dispatch; the body is released (no longer read) when this returns, and the
  // returned response is what the connection layer writes.
  Response handle(RequestHead& head, BodyReader& body) const override;

  const Router& router() const { return *router_; }

 private:
  const Router* router_;
};

}  // namespace vdiskd::web
