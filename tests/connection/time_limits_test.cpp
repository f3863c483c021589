// The time limits that keep a client from holding a worker: the first head is due a fixed time
// after the accept, and a send that makes no progress ends the connection. Shortened here so
// the tests run in moments; the service's own limits are the defaults of web::TimeLimits.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "connection/scripted_handler.h"
#include "support/http_test_client.h"

namespace vdiskd::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr web::TimeLimits short_limits{600ms, 5000ms, 600ms};

TEST(TimeLimits, FirstHeadIsDueWithinItsLimitOfTheAccept) {
  RunningServer server({2, 5, nullptr}, short_limits);
  struct Case {
    const char* name;
    std::string head;               // sent one byte per pause
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {"silent", "", 0ms},
      // Each byte comes well within any per-read limit; the head as a whole comes too late.
      {"trickling", "GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n", 100ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestClient client(server.port(), 5s);
    ASSERT_TRUE(client.connected());
    const auto start = Clock::now();
    for (char byte : c.head) {
      if (!client.send(std::string(1, byte))) break;
      std::this_thread::sleep_for(c.pause);
    }
    EXPECT_TRUE(client.closed_by_server()) << client.leftover;
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 500ms);
    EXPECT_LT(waited, 3s);
  }
  EXPECT_EQ(server.handler.calls, 0);
}

TEST(TimeLimits, LaterHeadsKeepTheKeepAliveTime) {
  RunningServer server({2, 5, nullptr}, short_limits);
  HttpTestClient client(server.port(), 5s);
  ASSERT_TRUE(client.send("GET /echo HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(client.read_response());
  std::this_thread::sleep_for(1000ms);  // past the first head's limit, within the keep-alive time
  ASSERT_TRUE(client.send("GET /echo HTTP/1.1\r\n\r\n"));
  auto second = client.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "GET /echo 11");
}

// A client that stops reading an endless answer: the send stalls, the connection ends, the body
// is released and the worker serves the next client.
TEST(TimeLimits, SendWithoutProgressEndsTheConnectionAndReleasesTheBody) {
  RunningServer server({1, 5, nullptr}, short_limits);
  HttpTestClient stalled(server.port(), 5s);
  ASSERT_TRUE(stalled.send("GET /counted?n=4294967296 HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(stalled.read_exact(15), "HTTP/1.1 200 OK");
  const auto stopped = Clock::now();
  while (live_sources > 0 && Clock::now() - stopped < 5s) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(live_sources, 0);
  EXPECT_LT(Clock::now() - stopped, 3s);

  HttpTestClient next(server.port(), 5s);
  ASSERT_TRUE(next.send("GET /echo HTTP/1.1\r\n\r\n"));
  auto answer = next.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 200);
}

}  // namespace
}  // namespace vdiskd::testing
