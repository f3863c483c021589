// The request body as the handler sees it, 100-continue, and what happens to the part of a
// body that no handler read.

#include <gtest/gtest.h>

#include <chrono>

#include "web/scripted_handler.h"
#include "support/http_test_client.h"

namespace vdiskd::testing {
namespace {

using namespace std::chrono_literals;

std::string post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

TEST(RequestBody, ChunkedBodyArrivesWithoutItsFraming) {
  RunningServer server;
  HttpTestClient client(server.port());
  ASSERT_TRUE(client.send("POST /read HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"));
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello world");
  // The framing was consumed exactly: the connection goes on with the next request.
  ASSERT_TRUE(client.send("GET /echo HTTP/1.1\r\n\r\n"));
  auto next = client.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /echo 11");
}

TEST(RequestBody, LargeBodiesArriveWhole) {
  RunningServer server;
  HttpTestClient client(server.port());
  std::string body = PatternSource::pattern(300'000);
  ASSERT_TRUE(client.send(post("/read", body)));
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, body);

  std::string chunked = "POST /read HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 70'001) {
    std::string part = body.substr(at, 70'001);
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    chunked += size + part + "\r\n";
  }
  chunked += "0\r\n\r\n";
  ASSERT_TRUE(client.send(chunked));
  auto c = client.read_response();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->body, body);
}

TEST(RequestBody, ContinueIsSentBeforeTheBodyIsAskedFor) {
  RunningServer server;
  HttpTestClient client(server.port(), 2000ms);
  ASSERT_TRUE(client.send("POST /read HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // The client holds the body back until it is told to go on.
  EXPECT_EQ(client.read_exact(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send("data"));
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, "data");
}

TEST(RequestBody, ContinueComesBeforeARefusal) {
  RunningServer server;
  HttpTestClient client(server.port());
  ASSERT_TRUE(client.send("POST /peek HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nabcd"));
  EXPECT_EQ(client.read_exact(25), "HTTP/1.1 100 Continue\r\n\r\n");
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 401 Unauthorized");
}

TEST(RequestBody, Http10GetsNoContinue) {
  RunningServer server;
  HttpTestClient client(server.port());
  ASSERT_TRUE(client.send("POST /read HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok"));
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(r->body, "ok");
}

struct DrainCase {
  const char* name;
  std::size_t body_size;
  bool chunked;
  bool reusable;
};
void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }

std::string chunked_body(std::size_t size) {
  std::string out;
  std::string data = PatternSource::pattern(size);
  for (std::size_t at = 0; at < size; at += 100) {
    std::string part = data.substr(at, 100);
    char line[20];
    std::snprintf(line, sizeof line, "%zx\r\n", part.size());
    out += line + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

class UnreadBody : public ::testing::TestWithParam<DrainCase> {};

// The handler reads 512 bytes ahead and refuses; the connection layer may discard 1,024 more.
TEST_P(UnreadBody, IsDrainedOrClosesTheReceivingSide) {
  const DrainCase& c = GetParam();
  RunningServer server;
  HttpTestClient client(server.port());
  std::string request = c.chunked ? "POST /peek HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body(c.body_size)
                                  : post("/peek", PatternSource::pattern(c.body_size));
  ASSERT_TRUE(client.send(request));
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(r->body, "denied");
  if (c.reusable) {
    EXPECT_FALSE(r->header("Connection"));
    ASSERT_TRUE(client.send("GET /echo HTTP/1.1\r\n\r\n"));
    auto next = client.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "GET /echo 11");
  } else {
    EXPECT_EQ(r->headers.front(), (std::pair<std::string, std::string>{"Connection", "close"}));
    client.send("GET /echo HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(server.handler.calls, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadBody,
                         ::testing::Values(DrainCase{"AllInLookAhead", 512, false, true},
                                           DrainCase{"JustDrainable", 1535, false, true},
                                           DrainCase{"OneByteTooMany", 1536, false, false},
                                           DrainCase{"FarTooLong", 100'000, false, false},
                                           DrainCase{"ChunkedDrainable", 1200, true, true},
                                           DrainCase{"ChunkedTooLong", 1600, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RequestBody, BrokenChunkFramingFailsTheReadAndEndsTheConnection) {
  RunningServer server;
  HttpTestClient client(server.port());
  ASSERT_TRUE(client.send("POST /read HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n"));
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.substr(0, 12), "read failed:");
  EXPECT_EQ(r->headers.front().second, "close");
  EXPECT_TRUE(client.closed_by_server());
}

// The service's limit is web::TimeLimits' default (5 s, checked beside the others in
// time_limits_test.cpp); a short one here shows what it does.
TEST(RequestBody, StalledBodyFailsTheReadAtItsTimeLimit) {
  RunningServer server({4, 5, nullptr}, web::TimeLimits{10s, 500ms, 30s});
  HttpTestClient client(server.port(), 10s);
  ASSERT_TRUE(client.send("POST /read HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
  auto start = std::chrono::steady_clock::now();
  auto r = client.read_response();
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(r->body.substr(0, 12), "read failed:");
  EXPECT_GE(waited, 450ms);
  EXPECT_LT(waited, 1600ms);
  EXPECT_TRUE(client.closed_by_server());  // the rest of that body would pass for a request
}

}  // namespace
}  // namespace vdiskd::testing
