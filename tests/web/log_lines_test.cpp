// The console lines of the connection layer: the response and unread-body lines by the usual
// level rules, the layer's own lines only at level "debug".

#include <gtest/gtest.h>

#include "config/settings.h"
#include "web/scripted_handler.h"
#include "log/logger.h"
#include "support/http_test_client.h"
#include "support/stdout_capture.h"

namespace vdiskd::testing {
namespace {

// Runs one exchange with a logger at `level` and gives what it printed; the server is stopped
// (its workers joined) before the output is collected, so no line is still on its way.
template <typename Exchange>
std::string log_of(config::LogLevel level, Exchange exchange, web::ServeOptions options = {4, 5, nullptr}) {
  log::init_logger(level);
  StdoutCapture capture;
  {
    RunningServer server(options);
    exchange(server.port());
    server.server->stop();
  }
  std::string out = capture.finish();
  log::init_logger(config::LogLevel::off);
  return out;
}

void one_request(std::uint16_t port, const std::string& request) {
  HttpTestClient client(port);
  client.send(request);
  client.read_response();
  client.closed_by_server();
}

TEST(LogLines, ResponseSucceededAtNormalWithoutConnectionLines) {
  std::string out = log_of(config::LogLevel::normal, [](std::uint16_t port) {
    one_request(port, "GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n");
  });
  EXPECT_EQ(out, "    => Response succeeded.\n");
}

TEST(LogLines, ConnectionLinesAtDebug) {
  std::string out = log_of(config::LogLevel::debug, [](std::uint16_t port) {
    one_request(port, "GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n");
  });
  for (const char* line : {"Incoming stream", "    => Response succeeded.", "keep_alive = false for 127.0.0.1:",
                           "keep_alive loop ending for 127.0.0.1:"})
    EXPECT_NE(out.find(line), std::string::npos) << line << " in:\n" << out;
}

TEST(LogLines, MalformedHeadIsARequestErrorAtDebugOnly) {
  auto exchange = [](std::uint16_t port) { one_request(port, "GET /a\\b HTTP/1.1\r\n\r\n"); };
  EXPECT_EQ(log_of(config::LogLevel::normal, exchange), "");
  EXPECT_NE(log_of(config::LogLevel::debug, exchange).find("request error = invalid byte in the request target"),
            std::string::npos);
}

TEST(LogLines, UnreadBodyWarnsAtNormal) {
  std::string out = log_of(config::LogLevel::normal, [](std::uint16_t port) {
    one_request(port, "POST /peek HTTP/1.1\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'x'));
  });
  EXPECT_EQ(out, "    => Warning: Data left unread. Force closing network stream.\n    => Response succeeded.\n");
}

TEST(LogLines, ShortBodyIsAWriteFailure) {
  std::string out = log_of(config::LogLevel::normal, [](std::uint16_t port) {
    one_request(port, "GET /counted?n=600&announce=1000 HTTP/1.1\r\n\r\n");
  });
  EXPECT_EQ(out, "    => Error: Failed to write response: the body ended 400 bytes short of its Content-Length.\n");
}

TEST(LogLines, ClientGoneMidAnswerIsAWriteFailureAndTheWorkerGoesOn) {
  std::string out = log_of(config::LogLevel::normal, [](std::uint16_t port) {
    {
      HttpTestClient gone(port);
      gone.send("GET /stream?n=20000000 HTTP/1.1\r\n\r\n");
      gone.read_exact(100);  // the answer has begun
    }
    HttpTestClient next(port);
    next.send("GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(next.read_response());
  }, {1, 5, nullptr});
  EXPECT_NE(out.find("    => Error: Failed to write response: "), std::string::npos) << out;
}

}  // namespace
}  // namespace vdiskd::testing
