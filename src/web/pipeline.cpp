#include "web/pipeline.h"

#include <optional>

#include "log/logger.h"
#include "text/debug_quoted.h"
#include "text/utf8.h"
#include "web/error_pages.h"

namespace vdiskd::web {

namespace {

using log::Kind;
using log::Origin;
using log::Severity;
using log::Style;

// --- intake: what a request head must be before it can be dispatched at all ----------------

// The connection layer has already refused every byte that may not stand in a target; what is
// left for an origin URI is that it carries no fragment. A "%" without two hex digits is not
// refused: the path parameter keeps such a "%" as it stands.
std::optional<std::string> origin_error(std::string_view target) {
  if (auto hash = target.find('#'); hash != std::string_view::npos)
    return "a fragment at byte " + std::to_string(hash);
  return std::nullopt;
}


// Fills the request for dispatch (target and headers moved out of the head); or the reason it
// is refused, for the line "Bad incoming request: <reason>".
std::expected<void, std::string> intake(RequestHead& head, Request& request) {
  if (head.target.empty() || head.target.front() != '/')
    return std::unexpected("target " + text::debug_quoted(head.target) + " is not in absolute-path form");
  auto method = parse_method(head.method);
  if (!method) return std::unexpected("unsupported method " + text::debug_quoted(head.method));
  if (auto error = origin_error(head.target))
    return std::unexpected("target " + text::debug_quoted(head.target) + " is not a valid origin URI: " + *error);

  request.method = *method;
  request.target = std::move(head.target);
  request.version = head.version;
  request.headers = std::move(head.headers);
  for (Header& header : request.headers)
    if (!text::is_valid_utf8(header.value)) header.value = text::replace_invalid_utf8(header.value);
  return {};
}

// A failed look-ahead is not the request's fault alone: routing goes on with an empty buffer and
// whoever reads the body meets the error again.
void fill_look_ahead(Body& body) {
  auto filled = body.fill_peek();
  if (!filled) {
    VDISKD_LOG(Severity::error, Kind::indented, Origin::service,
               "Failed to read into peek buffer: " + filled.error() + ".");
    return;
  }
  VDISKD_LOG(Severity::trace, Kind::indented, Origin::service,
             "Filled peek buf with " + std::to_string(*filled) + " bytes.");
  VDISKD_LOG(Severity::trace, Kind::indented, Origin::service,
             "Peek bytes: " + std::to_string(body.peeked().size()) + "/" +
                 std::to_string(Body::peek_limit) + " bytes.");
}

// --- method override: the method an HTML form asks for with its `_method` field -----------

constexpr std::size_t shortest_override = 11;  // "_method=get"
constexpr std::size_t longest_override = 14;   // "_method=delete"

// For a form POST whose look-ahead holds at least 11 bytes ("_method=get"): the method named
// by the first `_method` item among its first 14 bytes ("_method=delete"), if any. The bytes
// are only looked at, never consumed.
std::optional<Method> form_method_override(const Request& request, std::string_view peeked) {
  if (request.method != Method::Post || peeked.size() < shortest_override) return std::nullopt;
  const Header* content_type = request.header("Content-Type");
  if (!content_type) return std::nullopt;
  auto media = parse_media_type(content_type->value);
  if (!media || !same_type(*media, MediaType{"application", "x-www-form-urlencoded", {}}))
    return std::nullopt;
  std::string_view form = peeked.substr(0, longest_override);
  if (!text::is_valid_utf8(form)) return std::nullopt;
  while (!form.empty()) {
    auto amp = form.find('&');
    std::string_view item = form.substr(0, amp);
    form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
    auto eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    if (key != "_method") continue;
    std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    return parse_method(value, /*ignore_case=*/true);
  }
  return std::nullopt;
}

// --- candidates, guard, handler -------------------------------------------------------------

struct OutcomeStyle {
  std::string_view text;
  Style style;
};
constexpr OutcomeStyle outcome_styles[] = {
    {"Success", Style::green}, {"Failure", Style::red}, {"Forward", Style::yellow}};

std::string describe_outcome(const RouteOutcome& outcome) {
  for (const auto& [text, style] : outcome_styles)
    if (text == outcome.text()) return log::paint(text, style);
  return std::string(outcome.text());
}

std::string describe_candidates(const Candidates& candidates) {
  std::string out = "[";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) out += ", ";
    out += describe_route(*candidates[i]);
  }
  return out + "]";
}

// The route's guard first: a refusal ends the request before any parameter or body is read.
RouteOutcome run_route(const MountedRoute& route, Request& request, Body& body) {
  request.params = bind_params(route, request);
  if (route.entry->guard)
    if (auto passed = route.entry->guard(request); !passed) return RouteOutcome::failure(passed.error());
  return route.entry->handler(request, body);
}

// Tries the candidates in rank order until one does not forward; Forward when none is left.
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

// --- forward: a failure becomes its error page, a final Forward the 404 page, and a HEAD
// request that nothing took is tried again as GET ------------------------------------------

Response route_and_process(const Router& router, Request& request, Body& body) {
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

// --- finish -------------------------------------------------------------------------------

void add_server_header(Response& response) {
  if (!find_header(response.headers, "Server"))
    response.headers.push_back({"Server", std::string(product_word)});
}

// No body, and a length of 0 wherever the answer announced one of its own.
void drop_body(Response& response) {
  response.body = std::monostate{};
  // Without a body the length announced is 0, also where the answer announced its own.
  for (Header& header : response.headers)
    if (iequals(header.name, "Content-Length")) header.value.assign(1, '0');
}

// A HEAD answer keeps the GET answer's headers and announced length but sends no body bytes;
// a streamed body has no length to keep and is dropped.
void strip_body_for_head(Response& response) {
  if (auto* sized = std::get_if<SizedBody>(&response.body)) {
    sized->bytes.clear();
    sized->bytes.shrink_to_fit();
    return;
  }
  if (std::holds_alternative<StreamedBody>(response.body)) drop_body(response);
}

// The whole dispatch of one request; the response is what gets written.
Response dispatch(const Router& router, Request& request, Body& body) {
  VDISKD_LOG(Severity::info, Kind::plain, Origin::service, describe_request(request) + ":");
  const Method sent = request.method;
  if (auto method = form_method_override(request, body.peeked())) request.method = *method;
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

}  // namespace

Response Pipeline::handle(RequestHead& head, ByteSource& reader) const {
  Request request;
  if (auto taken = intake(head, request); !taken) {
    VDISKD_LOG(Severity::error, Kind::plain, Origin::service,
               "Bad incoming request: " + taken.error());
    return error_response(HttpStatus{400});
  }
  Body body(reader);
  fill_look_ahead(body);
  return dispatch(*router_, request, body);
}

}  // namespace vdiskd::web
