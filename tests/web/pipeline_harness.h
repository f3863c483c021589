/*
 * Lets tests send a request through the real router and pipeline and then inspect both the
 * response and what the handlers saw. PipelineHarness::call builds the request head and a
 * string-backed body reader and hands them to the pipeline, which picks handlers from test_routes.
 * The handlers record themselves in the global handler_log through note() and return fixed
 * answers, failures or forwards. Constructing a harness clears that log, so build it before the
 * calls to be checked and read the log before building another.
 */
#pragma once
// An in-process pipeline over a small route table of the tests' own: no sockets, a body reader
// fed from a string, and what the handlers saw kept for the assertions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/string_body.h"
#include "web/router.h"
#include "web/body.h"
#include "web/pipeline.h"

namespace vdiskd::testing {

// What the last handlers saw: their names in call order, the method and the body they read.
struct HandlerLog {
  // Names are appended, so a request that was forwarded shows each handler it passed through; the
  // other fields hold only the latest values.
  std::vector<std::string> calls;
  std::string method;
  std::string body;
  // Left as it was when a request has no such header, so a value from an earlier call can still be
  // here.
  std::string header_value;  // of the "X-Probe" header
  std::string id;            // the segment bound to <id>, or "<none>"
};
// `inline` makes this one object for the whole test program, however many sources include the
// header.
inline HandlerLog handler_log;

// The 7-byte buffer makes longer bodies take several reads: 10 bytes need at least two. A read of
// 0 is the end; a failed read also stops the loop, and what came before it is returned.
inline std::string read_all(web::Body& body) {
  std::string out;
  char buf[7];
  while (auto n = body.read(buf)) {
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

inline void note(std::string_view name, web::Request& request) {
  handler_log.calls.emplace_back(name);
  handler_log.method = std::string(web::to_string(request.method));
  if (const web::Header* probe = request.header("X-Probe")) handler_log.header_value = probe->value;
  handler_log.id = std::string(request.param("id").value_or("<none>"));
}

inline web::RouteOutcome answer_json(web::Request& r, web::Body&) {
  note("json", r);
  return web::json(std::string(R"({"ok":true})"));
}
// Logs itself before passing the request on, so its name stays in `calls` although another handler
// answers.
inline web::RouteOutcome answer_forward(web::Request& r, web::Body&) {
  note("forward", r);
  return web::RouteOutcome::forward();
}
inline web::RouteOutcome answer_ok(web::Request& r, web::Body&) {
  note("ok", r);
  return web::json(std::string("{}"));
}
// The answer quotes the method that note() has just stored, so note() must run first. It shows
// which method the handler was given, and so which of the /form routes ran.
inline web::RouteOutcome answer_echo(web::Request& r, web::Body& body) {
  note("echo", r);
  handler_log.body = read_all(body);
  return web::json(std::string("\"") + handler_log.method + "\"");
}
inline constexpr std::string_view test_key = "s3cret";

// A guard of the tests' own: the key in an `auth_key` header.
inline std::expected<void, web::HttpStatus> key_guard(const web::Request& r) {
  const web::Header* key = r.header("auth_key");
  // An absent header gives a null pointer, so that test comes first; both refusals look the same
  // to the client.
  if (!key || key->value != test_key) return std::unexpected(web::HttpStatus{401});
  return {};
}
inline web::RouteOutcome answer_guarded(web::Request& r, web::Body&) {
  note("guarded", r);
  return web::json(std::string("{}"));
}
// A finished not-found response counts as success, unlike answer_teapot, which returns a bare
// status and leaves the page to be made elsewhere.
inline web::RouteOutcome answer_missing(web::Request& r, web::Body&) {
  note("missing", r);
  return web::RouteOutcome::success(web::not_found("Bad vdisk path: x"));
}
inline web::RouteOutcome answer_teapot(web::Request& r, web::Body&) {
  note("teapot", r);
  return web::RouteOutcome::failure(web::HttpStatus{418});
}
// 599 has no error page of its own, so this route exercises the fallback.
inline web::RouteOutcome answer_unknown_status(web::Request& r, web::Body&) {
  note("unknown", r);
  return web::RouteOutcome::failure(web::HttpStatus{599});
}

// Gives five 'x' over as many reads as the buffer needs, then 0 for the end: a 3-byte buffer gets
// 3, 2, 0. `at_` cannot pass 5, so the unsigned subtraction does not wrap.
class FiveBytes final : public web::ByteSource {
 public:
  std::expected<std::size_t, std::string> read(std::span<char> out) override {
    std::size_t n = std::min<std::size_t>(out.size(), 5 - at_);
    std::memset(out.data(), 'x', n);
    at_ += n;
    return n;
  }

 private:
  std::size_t at_ = 0;
};

// The Content-Length is written by hand and must match the five bytes the source yields.
inline web::RouteOutcome answer_stream(web::Request& r, web::Body&) {
  note("stream", r);
  web::Response response;
  response.headers.push_back({"Content-Type", "application/octet-stream"});
  response.headers.push_back({"Content-Length", "5"});
  response.body = web::StreamedBody{std::make_unique<FiveBytes>(), 16384};
  return web::RouteOutcome::success(std::move(response));
}

using web::Method;
// Two entries share GET /items/<id>: the first always forwards, which gives the second its turn.
// Only "guarded" names a guard.
inline const web::RouteEntry test_routes[] = {
    {"json", Method::Get, "/json", "application/json", answer_json, std::nullopt},
    {"first", Method::Get, "/items/<id>", "application/json", answer_forward, std::nullopt},
    {"fallback", Method::Get, "/items/<id>", std::nullopt, answer_ok, 5},
    {"special", Method::Get, "/items/special", std::nullopt, answer_ok, std::nullopt},
    {"upload", Method::Post, "/upload", "application/json", answer_echo, std::nullopt},
    {"form_get", Method::Get, "/form", std::nullopt, answer_echo, std::nullopt},
    {"form_post", Method::Post, "/form", std::nullopt, answer_echo, std::nullopt},
    {"form_put", Method::Put, "/form", std::nullopt, answer_echo, std::nullopt},
    {"form_delete", Method::Delete, "/form", std::nullopt, answer_echo, std::nullopt},
    {"guarded", Method::Get, "/guarded", std::nullopt, answer_guarded, std::nullopt, key_guard},
    {"missing", Method::Get, "/missing", std::nullopt, answer_missing, std::nullopt},
    {"teapot", Method::Get, "/teapot", std::nullopt, answer_teapot, std::nullopt},
    {"unknown", Method::Get, "/unknown", std::nullopt, answer_unknown_status, std::nullopt},
    {"stream", Method::Get, "/stream", std::nullopt, answer_stream, std::nullopt},
};

struct PipelineHarness {
  PipelineHarness() : router(test_routes) { handler_log = {}; }

  // The reader lives only for this call, so a handler has to take what it needs from the body
  // before returning.
  web::Response call(std::string method, std::string target, web::Headers headers = {},
                     std::string body = {}) {
    web::RequestHead head{std::move(method), std::move(target), 11, std::move(headers)};
    StringBodyReader reader(std::move(body));
    return pipeline.handle(head, reader);
  }

  web::Router router;
  // Declared after `router` because members are initialised in that order and this one is built
  // from it.
  web::Pipeline pipeline{router};
};

// The marker for a missing header lets a failed comparison print something readable instead of
// following a null pointer.
inline std::string header_of(const web::Response& r, std::string_view name) {
  const web::Header* h = web::find_header(r.headers, name);
  return h ? h->value : "<absent>";
}

// A streamed body is not drained here; it gives the marker text.
inline std::string body_of(const web::Response& r) {
  const auto* sized = std::get_if<web::SizedBody>(&r.body);
  return sized ? sized->bytes : "<not sized>";
}

inline std::uint16_t code_of(const web::Response& r) { return r.effective_status().code; }

}  // namespace vdiskd::testing
