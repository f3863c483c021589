#include "web/pipeline.h"

#include <gtest/gtest.h>

#include "web/error_pages.h"
#include "web/pipeline_harness.h"

namespace vdiskd::web {
namespace {

using testing::body_of;
using testing::code_of;
using testing::handler_log;
using testing::header_of;
using testing::PipelineHarness;

using Calls = std::vector<std::string>;

TEST(Pipeline, NoRouteGivesNotFoundPageWithServer) {
  PipelineHarness h;
  Response r = h.call("GET", "/nowhere");
  EXPECT_EQ(code_of(r), 404);
  EXPECT_EQ(header_of(r, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header_of(r, "Server"), "vdiskd");
  EXPECT_EQ(body_of(r), body_of(error_response(HttpStatus{404})));
}

TEST(Pipeline, IntakeRefusesWithBadRequestPageAndNoServer) {
  struct Case {
    std::string method, target;
  };
  const Case cases[] = {
      {"GET", "http://example.com/json"}, {"GET", "*"},        {"CONNECT", "example.com:443"},
      {"PROPFIND", "/json"},              {"get", "/json"},    {"Get", "/json"},
      {"GET", "/json#top"},               {"GET", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    PipelineHarness h;
    Response r = h.call(c.method, c.target);
    EXPECT_EQ(code_of(r), 400);
    EXPECT_EQ(header_of(r, "Server"), "<absent>");
    EXPECT_EQ(body_of(r), body_of(error_response(HttpStatus{400})));
    EXPECT_TRUE(handler_log.calls.empty());
  }
}

TEST(Pipeline, WellFormedTargetsPassIntake) {
  PipelineHarness h;
  EXPECT_EQ(code_of(h.call("GET", "/items/C%3A%5Cdisk.vhdx?ranges=0:512,1:2")), 200);
  EXPECT_EQ(code_of(h.call("GET", "/items/x?")), 200);
  // A "%" without two hex digits is left for the route's own decoding.
  EXPECT_EQ(code_of(h.call("GET", "/items/100%")), 200);
  EXPECT_EQ(code_of(h.call("GET", "/items/%zz?q=%")), 200);
}

TEST(Pipeline, ForwardFallsThroughToNextCandidate) {
  PipelineHarness h;
  Response r = h.call("GET", "/items/7");
  EXPECT_EQ(code_of(r), 200);
  EXPECT_EQ(handler_log.calls, (Calls{"forward", "ok"}));

  PipelineHarness html;
  // "first" declares application/json, so a client preferring HTML goes straight to "fallback".
  html.call("GET", "/items/7", {{"Accept", "text/html"}});
  EXPECT_EQ(handler_log.calls, (Calls{"ok"}));
}

TEST(Pipeline, FailureBecomesItsPageAndUnknownStatusThe500Page) {
  PipelineHarness h;
  Response teapot = h.call("GET", "/teapot");
  EXPECT_EQ(code_of(teapot), 418);
  EXPECT_NE(body_of(teapot).find("<h1>418: I'm a teapot</h1>"), std::string::npos);
  EXPECT_EQ(header_of(teapot, "Server"), "vdiskd");
  Response unknown = h.call("GET", "/unknown");
  EXPECT_EQ(code_of(unknown), 500);
  EXPECT_EQ(body_of(unknown), body_of(error_response(HttpStatus{500})));
}

TEST(Pipeline, NotFoundAnswerIsPlainTextNotThePage) {
  PipelineHarness h;
  Response r = h.call("GET", "/missing");
  EXPECT_EQ(code_of(r), 404);
  EXPECT_EQ(header_of(r, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(body_of(r), "Bad vdisk path: x");
  EXPECT_EQ(header_of(r, "Server"), "vdiskd");
}

TEST(Pipeline, JsonAnswerHasItsTypeAndLength) {
  PipelineHarness h;
  Response r = h.call("GET", "/json");
  EXPECT_EQ(code_of(r), 200);
  EXPECT_EQ(header_of(r, "Content-Type"), "application/json");
  EXPECT_EQ(body_of(r), R"({"ok":true})");
  EXPECT_EQ(std::get<SizedBody>(r.body).length, 11u);
}

TEST(Pipeline, HeadOnSizedAnswerKeepsLengthAndDropsBytes) {
  PipelineHarness h;
  Response r = h.call("HEAD", "/json");
  EXPECT_EQ(code_of(r), 200);
  EXPECT_EQ(handler_log.method, "GET");
  EXPECT_EQ(header_of(r, "Content-Type"), "application/json");
  EXPECT_EQ(header_of(r, "Server"), "vdiskd");
  const auto& sized = std::get<SizedBody>(r.body);
  EXPECT_EQ(sized.length, 11u);
  EXPECT_TRUE(sized.bytes.empty());
}

TEST(Pipeline, HeadOnStreamedAnswerHasNoBody) {
  PipelineHarness h;
  Response r = h.call("HEAD", "/stream");
  EXPECT_EQ(code_of(r), 200);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.body));
  EXPECT_EQ(header_of(r, "Content-Length"), "0");
}

TEST(Pipeline, HeadOnErrorPageKeepsItsLength) {
  PipelineHarness h;
  Response r = h.call("HEAD", "/nowhere");
  EXPECT_EQ(code_of(r), 404);
  const auto& sized = std::get<SizedBody>(r.body);
  EXPECT_EQ(sized.length, body_of(error_response(HttpStatus{404})).size());
  EXPECT_TRUE(sized.bytes.empty());
}

TEST(Pipeline, FormMethodOverride) {
  struct Case {
    std::string body;
    std::string content_type;
    std::string routed_as;
  };
  const std::string form = "application/x-www-form-urlencoded";
  const Case cases[] = {
      {"_method=get", form, "GET"},
      {"_method=PUT&a=b", form, "PUT"},
      {"_method=Delete", "Application/X-WWW-Form-Urlencoded", "DELETE"},
      {"_method=options", form, "POST"},  // longer than 14 bytes allow
      {"_method=ge", form, "POST"},       // shorter than any override
      {"_method=get", "text/plain", "POST"},
      {"x=1&_method=put", form, "POST"},  // cut at 14 bytes, "pu" is no method
      {"_method=nope&z", form, "POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    PipelineHarness h;
    Response r = h.call("POST", "/form", {{"Content-Type", c.content_type}}, c.body);
    EXPECT_EQ(code_of(r), 200);
    EXPECT_EQ(handler_log.method, c.routed_as);
    EXPECT_EQ(handler_log.body, c.body);  // looked at, never consumed
  }
}

TEST(Pipeline, FormAskingForHeadGetsNoBodyAtAll) {
  // The client sent POST and reads as many body bytes as announced: announcing the GET
  // answer's length without sending it would leave the client waiting.
  PipelineHarness h;
  Response r = h.call("POST", "/form", {{"Content-Type", "application/x-www-form-urlencoded"}},
                      "_method=head");
  EXPECT_EQ(code_of(r), 200);
  EXPECT_EQ(handler_log.method, "GET");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.body));
}

TEST(Pipeline, LookAheadBytesComeFirstThenTheRest) {
  PipelineHarness h;
  const std::string long_body(2000, 'b');
  std::string body = std::string(600, 'a') + long_body;
  Response r = h.call("POST", "/upload", {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(code_of(r), 200);
  EXPECT_EQ(handler_log.body, body);
}

TEST(Pipeline, LookAheadErrorStillDispatches) {
  PipelineHarness h;
  RequestHead head{"GET", "/json", 11, {}};
  auto reader = testing::StringBodyReader::failing("connection reset");
  Response r = h.pipeline.handle(head, reader);
  EXPECT_EQ(code_of(r), 200);
}

TEST(Pipeline, InvalidUtf8InHeaderValuesIsReplaced) {
  PipelineHarness h;
  h.call("GET", "/json", {{"X-Probe", "a\xff" "b\xe2\x82" "c\xf0\x9f\x98\x80"}});
  EXPECT_EQ(handler_log.header_value, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xf0\x9f\x98\x80");
}

TEST(Pipeline, GuardFailureGivesUnauthorizedPage) {
  PipelineHarness h;
  Response refused = h.call("GET", "/guarded", {{"auth_key", "wrong"}});
  EXPECT_EQ(code_of(refused), 401);
  EXPECT_NE(body_of(refused).find("<h1>401: Unauthorized</h1>"), std::string::npos);
  EXPECT_TRUE(handler_log.calls.empty());  // the guard ran first and the handler never
  EXPECT_EQ(code_of(h.call("GET", "/guarded", {{"Auth_Key", std::string(testing::test_key)}})), 200);
  // Matching comes first: an unknown path is 404 with or without the key.
  EXPECT_EQ(code_of(h.call("GET", "/guarded/x")), 404);
}

// Each candidate is handed the segments its own pattern names.
TEST(Pipeline, DynamicSegmentsAreBoundByName) {
  PipelineHarness h;
  h.call("GET", "/items/a%2Fb");
  EXPECT_EQ(handler_log.calls, (std::vector<std::string>{"forward", "ok"}));
  EXPECT_EQ(handler_log.id, "a%2Fb");
  h.call("GET", "/json");
  EXPECT_EQ(handler_log.id, "<none>");
}

}  // namespace
}  // namespace vdiskd::web
