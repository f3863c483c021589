// The time limits that keep a client from holding a worker: every head is due a fixed time after
// its first byte (the first head after the accept), a body must come at a least rate, and an
// answer must move at a least rate. Shortened here so the tests run in moments; the service's own
// limits are the defaults of web::TimeLimits, checked first.

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <string>
#include <thread>

#include "web/scripted_handler.h"
#include "support/http_test_client.h"

namespace vdiskd::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TimeLimits, ServiceDefaults) {
  constexpr web::TimeLimits service;
  EXPECT_EQ(service.head, 10s);
  EXPECT_EQ(service.body, 5s);
  EXPECT_EQ(service.send_window, 30s);
  EXPECT_EQ(service.body_rate, 64u * 1024);
  EXPECT_EQ(service.send_rate, 16u * 1024);
}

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

// A later head on a kept-open connection: the keep-alive time bounds the wait for its first byte,
// the head limit the rest, however often a byte comes.
TEST(TimeLimits, LaterHeadIsDueWithinItsLimitOfItsFirstByte) {
  RunningServer server({2, 5, nullptr}, short_limits);
  HttpTestClient client(server.port(), 5s);
  ASSERT_TRUE(client.send("GET /echo HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(client.read_response());
  const std::string later = "GET /echo HTTP/1.1\r\nX-Trickle: " + std::string(80, 'a') + "\r\n\r\n";
  const auto start = Clock::now();
  for (char byte : later) {
    if (!client.send(std::string(1, byte))) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(client.closed_by_server()) << client.leftover;
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(server.handler.calls, 1);
}

// A body that trickles fails once it falls behind its least rate: for a handler that reads it,
// and for one that looks ahead and refuses the request (the drain after it keeps to the same
// deadline). Either way the answer comes and the connection is not reused.
TEST(TimeLimits, BodyMustArriveAtItsLeastRate) {
  constexpr web::TimeLimits limits{10s, 600ms, 30s};
  RunningServer server({2, 5, nullptr}, limits);
  struct Case {
    const char* path;
    int status;
  };
  for (const Case& c : {Case{"/read", 400}, Case{"/peek", 401}}) {
    SCOPED_TRACE(c.path);
    HttpTestClient client(server.port(), 10s);
    ASSERT_TRUE(client.send(std::string("POST ") + c.path + " HTTP/1.1\r\nContent-Length: 80\r\n\r\n"));
    const auto start = Clock::now();
    std::atomic<bool> answered{false};
    std::thread trickle([&] {
      for (int i = 0; i < 80 && !answered; ++i) {
        if (!client.send("x")) break;
        std::this_thread::sleep_for(100ms);
      }
    });
    auto response = client.read_response();
    answered = true;
    const auto waited = Clock::now() - start;
    trickle.join();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status(), c.status);
    EXPECT_GE(waited, 500ms);
    EXPECT_LT(waited, 3s);
    EXPECT_TRUE(client.closed_by_server());
  }
}

// A client that reads, but below the least rate: each send makes some progress, the answer as a
// whole falls behind, and the connection ends.
TEST(TimeLimits, ReaderBelowTheLeastRateIsLetGo) {
  constexpr web::TimeLimits limits{10s, 5s, 600ms, 64 * 1024, 4 * 1024 * 1024};
  RunningServer server({1, 5, nullptr}, limits);
  HttpTestClient slow(server.port(), 5s);
  ASSERT_TRUE(slow.send("GET /counted?n=4294967296 HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(slow.read_exact(15), "HTTP/1.1 200 OK");
  const auto start = Clock::now();
  char sink[16 * 1024];
  while (live_sources > 0 && Clock::now() - start < 8s) {
    if (slow.receive(sink, sizeof sink) == 0) break;
    std::this_thread::sleep_for(20ms);  // well under 4 MiB/s
  }
  while (live_sources > 0 && Clock::now() - start < 8s) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(live_sources, 0);
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace vdiskd::testing
