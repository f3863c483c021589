#pragma once
// The way of one request from its head to the response to write, in the order it runs: intake
// (the 400 page for requests that cannot be dispatched), the body look-ahead, the form's method
// override, the candidate routes in rank order, each one's guard and handler, forwarding (HEAD
// tried again as GET, the 404 page), and the finish (Server header, HEAD bodies).

#include "web/body.h"
#include "web/request.h"
#include "web/response.h"
#include "web/router.h"

namespace vdiskd::web {

// What the connection layer hands each request head to: the pipeline in the service, a small
// stand-in in the connection layer's own tests.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Produces the response for one request head. The body is released (no longer read) when
  // this returns; the connection layer then drains what is left and writes the response.
  virtual Response handle(RequestHead& head, ByteSource& body) const = 0;
};

class Pipeline final : public RequestHandler {
 public:
  explicit Pipeline(const Router& router) : router_(&router) {}

  Response handle(RequestHead& head, ByteSource& body) const override;

  const Router& router() const { return *router_; }

 private:
  const Router* router_;
};

}  // namespace vdiskd::web
