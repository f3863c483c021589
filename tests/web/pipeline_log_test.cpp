#include <gtest/gtest.h>

#include "log/logger.h"
#include "support/stdout_capture.h"
#include "web/pipeline_harness.h"

namespace vdiskd::web {
namespace {

using testing::PipelineHarness;

// The console lines one request produces, colours off.
class PipelineLog : public ::testing::Test {
 protected:
  void TearDown() override { log::init_logger(log::LogLevel::off); }

  template <typename Run>
  std::string lines_at(log::LogLevel level, Run run) {
    testing::ScopedEnv plain("VDISKD_CLI_COLORS", "off");
    log::init_logger(level);
    testing::StdoutCapture capture;
    run();
    return capture.finish();
  }

  std::string lines_of(log::LogLevel level, std::string method, std::string target,
                       Headers headers = {}, std::string body = {}) {
    return lines_at(level, [&] { harness.call(method, target, headers, body); });
  }

  PipelineHarness harness;
};

TEST_F(PipelineLog, RequestLinesAtNormal) {
  struct Case {
    std::string_view name;
    std::string method, target;
    Headers headers;
    std::string lines;
  };
  const Case cases[] = {
      {"no route", "GET", "/nowhere", {},
       "GET /nowhere:\n"
       "    => Error: No matching routes for GET /nowhere.\n"
       "    => Warning: Responding with 404 Not Found catcher.\n"},
      {"success", "GET", "/json", {},
       "GET /json:\n"
       "    => Matched: GET /json application/json (json)\n"
       "    => Outcome: Success\n"},
      {"preferred format shown", "GET", "/json?a=%20", {{"Accept", "application/json"}},
       "GET /json?a=%20 application/json:\n"
       "    => Matched: GET /json application/json (json)\n"
       "    => Outcome: Success\n"},
      {"any format not shown", "GET", "/json", {{"Accept", "*/*"}},
       "GET /json:\n"
       "    => Matched: GET /json application/json (json)\n"
       "    => Outcome: Success\n"},
      {"forward then next", "GET", "/items/7", {},
       "GET /items/7:\n"
       "    => Matched: GET /items/<id> application/json (first)\n"
       "    => Outcome: Forward\n"
       "    => Matched: GET /items/<id> [5] (fallback)\n"
       "    => Outcome: Success\n"},
      {"head as get", "HEAD", "/json", {},
       "HEAD /json:\n"
       "    => Error: No matching routes for HEAD /json.\n"
       "    => Autohandling HEAD request.\n"
       "    => Matched: GET /json application/json (json)\n"
       "    => Outcome: Success\n"},
      {"guard failure", "GET", "/guarded", {},
       "GET /guarded:\n"
       "    => Matched: GET /guarded (guarded)\n"
       "    => Outcome: Failure\n"
       "    => Warning: Responding with 401 Unauthorized catcher.\n"},
      {"body method shows its Content-Type", "POST", "/nowhere", {{"Content-Type", "text/plain"}},
       "POST /nowhere text/plain:\n"
       "    => Error: No matching routes for POST /nowhere text/plain.\n"
       "    => Warning: Responding with 404 Not Found catcher.\n"},
      {"intake refused", "PROPFIND", "/json", {},
       "Error: Bad incoming request: unsupported method \"PROPFIND\"\n"
       "    => Warning: Responding with 400 Bad Request catcher.\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lines_of(log::LogLevel::normal, c.method, c.target, c.headers), c.lines) << c.name;
}

TEST_F(PipelineLog, CriticalShowsOnlyTheCatcherWarningUnindented) {
  EXPECT_EQ(lines_of(log::LogLevel::critical, "GET", "/guarded", {{"auth_key", "wrong"}}),
            "Warning: Responding with 401 Unauthorized catcher.\n");
}

TEST_F(PipelineLog, StatusWithoutPageNamesTheFallback) {
  const std::string lines = lines_of(log::LogLevel::normal, "GET", "/unknown");
  EXPECT_NE(lines.find("    => Error: No catcher found for 599"), std::string::npos) << lines;
  EXPECT_NE(lines.find(". Using 500 catcher.\n"), std::string::npos) << lines;
}

TEST_F(PipelineLog, LookAheadFailureIsLoggedAndRequestGoesOn) {
  const std::string lines = lines_at(log::LogLevel::normal, [&] {
    RequestHead head{"GET", "/json", 11, {}};
    auto reader = testing::StringBodyReader::failing("connection reset");
    harness.pipeline.handle(head, reader);
  });
  EXPECT_EQ(lines,
            "    => Error: Failed to read into peek buffer: connection reset.\n"
            "GET /json:\n"
            "    => Matched: GET /json application/json (json)\n"
            "    => Outcome: Success\n");
}

TEST_F(PipelineLog, DebugAddsTraceLinesAndNeverTheKey) {
  const std::string lines = lines_at(log::LogLevel::debug, [&] {
    harness.call("GET", "/guarded", {{"auth_key", "hunter2"}}, "abc");
    harness.call("GET", "/guarded", {{"auth_key", std::string(testing::test_key)}});
  });
  for (std::string_view expected : {
           "    => Filled peek buf with 3 bytes.\n",
           "    => Peek bytes: 3/512 bytes.\n",
           "    => Routing the request: GET /guarded\n",
           "    => All matches: [GET /guarded (guarded)]\n",
       })
    EXPECT_NE(lines.find(expected), std::string::npos) << expected << "\nin:\n" << lines;
  EXPECT_EQ(lines.find("hunter2"), std::string::npos);
  EXPECT_EQ(lines.find(testing::test_key), std::string::npos);
}

}  // namespace
}  // namespace vdiskd::web
