/*
 * Carries one accepted request through to a finished response. dispatch() settles the method
 * first, then tries the matching routes in turn until one succeeds or fails, and turns a failure
 * or an unclaimed request into an error page. The Server header and the removal of a HEAD body
 * come last, so they apply to error pages too. request.method changes on the way, so what a later
 * step needs of it is saved beforehand.
 */
#include "web/dispatch.h"

#include "log/logger.h"
#include "web/error_pages.h"
#include "web/method_override.h"
#include "web/request_text.h"

namespace vdiskd::web {

namespace {

using log::Kind;
using log::Origin;
using log::Severity;
using log::Style;

struct OutcomeStyle {
  std::string_view text;
  Style style;
};
// Looked up by the outcome's text; a text without a row is logged unpainted.
constexpr OutcomeStyle outcome_styles[] = {
    {"Success", Style::green}, {"Failure", Style::red}, {"Forward", Style::yellow}};

std::string describe_outcome(const RouteOutcome& outcome) {
  for (const auto& [text, style] : outcome_styles)
    if (text == outcome.text()) return log::paint(text, style);
  return std::string(outcome.text());
}

std::string describe_candidates(const std::vector<const MountedRoute*>& candidates) {
  std::string out = "[";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) out += ", ";
    out += describe_route(*candidates[i]);
  }
  return out + "]";
}

void add_server_header(Response& response) {
  // A Server header the handler set itself stays, in whatever letter case it was written.
  if (!find_header(response.headers, "Server"))
    response.headers.push_back({"Server", std::string(product_word)});
}

// The route's guard first: a refusal ends the request before any parameter or body is read.
RouteOutcome run_route(const MountedRoute& route, Request& request, Body& body) {
  // Each candidate binds its own parameters, replacing those of a candidate that forwarded before
  // it.
  request.params = bind_params(route, request);
  if (route.entry->guard)
    if (auto passed = route.entry->guard(request); !passed) return RouteOutcome::failure(passed.error());
  return route.entry->handler(request, body);
}

}  // namespace

RouteOutcome route(const Router& router, Request& request, Body& body) {
  VDISKD_LOG(Severity::trace, Kind::indented, Origin::service,
             "Routing the request: " + describe_request(request));
  const auto candidates = router.candidates(request);
  VDISKD_LOG(Severity::trace, Kind::indented, Origin::service,
             "All matches: " + describe_candidates(candidates));
  for (const MountedRoute* candidate : candidates) {
    VDISKD_LOG(Severity::info, Kind::indented, Origin::service,
               "Matched: " + describe_route(*candidate));
    RouteOutcome outcome = run_route(*candidate, request, body);
    VDISKD_LOG(Severity::info, Kind::indented, Origin::service,
               log::paint("Outcome:", Style::bold) + " " + describe_outcome(outcome));
    if (!outcome.is_forward()) return outcome;
  }
  VDISKD_LOG(Severity::error, Kind::indented, Origin::service,
             "No matching routes for " + describe_request(request) + ".");
  return RouteOutcome::forward();
}

Response route_and_process(const Router& router, Request& request, Body& body) {
  // Runs at most twice: the second pass has method GET, so a Forward there ends in the 404 page.
  for (;;) {
    RouteOutcome outcome = route(router, request, body);
    if (outcome.is_success()) return std::move(outcome.response());
    if (outcome.is_failure()) return error_response(outcome.status());
    if (request.method != Method::Head) return error_response(HttpStatus{404});
    VDISKD_LOG(Severity::info, Kind::indented, Origin::service,
               "Autohandling " + log::paint("HEAD", Style::bold) + " request.");
    request.method = Method::Get;
  }
}

void drop_body(Response& response) {
  // Only a Content-Length already among the headers is rewritten; none is added.
  response.body = std::monostate{};
  // Without a body the length announced is 0, also where the answer announced its own.
  for (Header& header : response.headers)
    if (iequals(header.name, "Content-Length")) header.value.assign(1, '0');
}

void strip_body_for_head(Response& response) {
  if (auto* sized = std::get_if<SizedBody>(&response.body)) {
    sized->bytes.clear();
    sized->bytes.shrink_to_fit();
    return;
  }
  if (std::holds_alternative<StreamedBody>(response.body)) drop_body(response);
}

Response dispatch(const Router& router, Request& request, Body& body) {
  VDISKD_LOG(Severity::info, Kind::plain, Origin::service, describe_request(request) + ":");
  // The method on the wire, before a form may override it: a POST form asking for HEAD has sent as
  // Post and head true, and ends in drop_body.
  const Method sent = request.method;
  if (auto method = form_method_override(request, body.peeked())) request.method = *method;
  // Must be read before route_and_process, which leaves GET in request.method after retrying a
  // HEAD.
  const bool head = request.method == Method::Head;
  Response response = route_and_process(router, request, body);
  add_server_header(response);
  if (!head) return response;
  // A client that sent POST reads the body a Content-Length announces: only a HEAD on the wire
  // may announce a length and send nothing, so a form asking for HEAD gets no body at all.
  if (sent == Method::Head)
    strip_body_for_head(response);
  else
    drop_body(response);
  return response;
}

}  // namespace vdiskd::web
