#pragma once
// Dispatch of one accepted request, as named steps: method override, route, route and
// process (with HEAD tried again as GET), and the finishing touches on the response.

#include "web/body.h"
#include "web/request.h"
#include "web/response.h"
#include "web/route.h"
#include "web/router.h"

namespace vdiskd::web {

// The whole dispatch of one request; the response is what gets written.
Response dispatch(const Router& router, Request& request, Body& body);

// Tries the candidates in rank order until one does not forward; Forward when none is left.
RouteOutcome route(const Router& router, Request& request, Body& body);

// The response of `route`: a failure becomes its error page, a final Forward the 404 page, and
// a HEAD request that nothing took is tried again as GET.
Response route_and_process(const Router& router, Request& request, Body& body);

// A HEAD answer keeps the GET answer's headers and announced length but sends no body bytes;
// a streamed body has no length to keep and is dropped.
void strip_body_for_head(Response& response);

// No body, and a length of 0 wherever the answer announced one of its own.
void drop_body(Response& response);

}  // namespace vdiskd::web
