// Whether a connection carries a further request: the request's version and Connection header,
// the configured keep-alive time, and the idle limit.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "web/scripted_handler.h"
#include "support/http_test_client.h"

namespace vdiskd::testing {
namespace {

using namespace std::chrono_literals;

// The three requests share one client, so a connection closed after the first answer would fail at
// request 1.
TEST(KeepAlive, Http11ConnectionCarriesSeveralRequests) {
  RunningServer server;
  HttpTestClient client(server.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send("GET /echo?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = client.read_response();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, "GET /echo?i=" + std::to_string(i) + " 11");
    // HTTP/1.1 connections persist by default, so an answer that keeps one open needs no
    // Connection header.
    EXPECT_FALSE(r->header("Connection"));
  }
  EXPECT_EQ(server.handler.calls, 3);
}

// All three requests go out in one write, and "xyz" runs straight into the next GET. The server
// must end the body after its 3 announced bytes and keep what it has already received beyond them,
// or the third request is lost.
TEST(KeepAlive, PipelinedRequestsAreAnsweredInOrder) {
  RunningServer server;
  HttpTestClient client(server.port());
  ASSERT_TRUE(client.send("GET /echo?a HTTP/1.1\r\n\r\nPOST /read HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /echo?b HTTP/1.1\r\n\r\n"));
  for (std::string expected : {"GET /echo?a 11", "xyz", "GET /echo?b 11"}) {
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, expected);
  }
}

// Two empty lines come first; neither may be taken for a request or end the connection.
TEST(KeepAlive, EmptyLinesBeforeTheRequestLineAreSkipped) {
  RunningServer server;
  HttpTestClient client(server.port());
  ASSERT_TRUE(client.send("\r\n\r\nGET /echo HTTP/1.1\r\n\r\n"));
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /echo 11");
}

// One exchange after which the server must close. An empty `keep_alive` disables persistence, and
// 0 seconds has the same effect.
struct CloseCase {
  const char* name;
  std::optional<std::uint32_t> keep_alive;
  const char* request;
  const char* status_line;
  bool connection_close_header;
};

class ConnectionEnds : public ::testing::TestWithParam<CloseCase> {};

TEST_P(ConnectionEnds, AfterOneResponse) {
  const CloseCase& c = GetParam();
  RunningServer server({2, c.keep_alive, nullptr});
  HttpTestClient client(server.port());
  ASSERT_TRUE(client.send(c.request));
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, c.status_line);
  if (c.connection_close_header) {
    // front() on an empty vector is undefined, so the test stops here if there are no headers.
    ASSERT_FALSE(r->headers.empty());
    EXPECT_EQ(r->headers.front().first, "Connection");  // the first header
    EXPECT_EQ(r->headers.front().second, "close");
  } else {
    EXPECT_FALSE(r->header("Connection"));
  }
  // The header only announces the end; this checks that the connection really ends, also where no
  // header was sent.
  EXPECT_TRUE(client.closed_by_server());
}

// The cases with 5 seconds have keep-alive enabled, so there the request decides. "Close" shows
// that case is ignored, "TE, close" that the token counts anywhere in the list. The names become
// test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionEnds,
    ::testing::Values(
        CloseCase{"KeepAliveDisabled", std::nullopt, "GET /echo HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", true},
        CloseCase{"KeepAliveOfZeroSeconds", 0, "GET /echo HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", true},
        CloseCase{"KeepAliveDisabledHttp10AskingForIt", std::nullopt,
                  "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK", true},
        CloseCase{"ClientAsksToClose", 5, "GET /echo HTTP/1.1\r\nConnection: Close\r\n\r\n", "HTTP/1.1 200 OK", true},
        CloseCase{"CloseAmongOtherTokens", 5, "GET /echo HTTP/1.1\r\nConnection: TE, close\r\n\r\n",
                  "HTTP/1.1 200 OK", true},
        CloseCase{"Http10", 5, "GET /echo HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", true},
        // It asked to stay: no Connection header, yet HTTP/1.0 answers never keep the connection.
        CloseCase{"Http10AskingForKeepAlive", 5, "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                  "HTTP/1.0 200 OK", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The configuration counts the keep-alive time in seconds; the tests below take a short one.
TEST(KeepAlive, ConfiguredTimeIsInSeconds) {
  EXPECT_EQ(web::KeepAlive(5).time, 5s);
  EXPECT_EQ(web::KeepAlive(300ms).time, 300ms);
}

constexpr auto short_keep_alive = 400ms;

TEST(KeepAlive, IdleConnectionEndsAfterTheKeepAliveTime) {
  RunningServer server({2, short_keep_alive, nullptr});
  HttpTestClient client(server.port());
  ASSERT_TRUE(client.send("GET /echo HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(client.read_response());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.closed_by_server());
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 1500ms);
}

// The keep-alive time bounds the next head as a whole, counted from the answer before it: a client
// that begins it and stops gives its worker up as soon as an idle one does.
TEST(KeepAlive, FurtherHeadIsDueWithinTheKeepAliveTime) {
  RunningServer server({2, short_keep_alive, nullptr});
  HttpTestClient client(server.port());
  ASSERT_TRUE(client.send("GET /echo HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(client.read_response());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send("GET /nope HTTP/1.1\r\nHo"));
  EXPECT_TRUE(client.closed_by_server()) << client.leftover;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_EQ(server.handler.calls, 1);
}

TEST(KeepAlive, FirstHeadIsNotHeldToTheKeepAliveTime) {
  RunningServer server({2, short_keep_alive, nullptr});
  HttpTestClient client(server.port());
  std::this_thread::sleep_for(800ms);  // longer than the keep-alive time
  ASSERT_TRUE(client.send("GET /echo HTTP/1.1\r\n\r\n"));
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /echo 11");
}

}  // namespace
}  // namespace vdiskd::testing
