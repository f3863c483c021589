// What the response writer puts on the wire: status line, headers in order, the added headers,
// and the framing of each body kind, byte for byte.

#include <gtest/gtest.h>

#include <regex>

#include "web/scripted_handler.h"
#include "support/http_test_client.h"
#include "web/http.h"

namespace vdiskd::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::optional<HttpResponse> get(HttpTestClient& client, const std::string& target, const char* version = "HTTP/1.1") {
  if (!client.send("GET " + target + " " + version + "\r\n\r\n")) return std::nullopt;
  return client.read_response();
}

std::string chunk(std::size_t from, std::size_t size) {
  char line[20];
  std::snprintf(line, sizeof line, "%zx\r\n", size);
  return line + PatternSource::pattern(from + size).substr(from) + "\r\n";
}

TEST(ResponseWriter, HeadersKeepTheirOrderAndGetLengthAndDate) {
  RunningServer server;
  HttpTestClient client(server.port());
  auto r = get(client, "/headers");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->headers.size(), 5u);
  EXPECT_EQ(r->headers[0], (std::pair<std::string, std::string>{"X-A", "1"}));
  EXPECT_EQ(r->headers[1], (std::pair<std::string, std::string>{"X-B", "two words"}));
  EXPECT_EQ(r->headers[2], (std::pair<std::string, std::string>{"X-A", "3"}));
  EXPECT_EQ(r->headers[3], (std::pair<std::string, std::string>{"Content-Length", "1"}));
  EXPECT_EQ(r->headers[4].first, "Date");
  EXPECT_TRUE(std::regex_match(r->headers[4].second,
                               std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
      << r->headers[4].second;

  auto dated = get(client, "/headers?date");
  ASSERT_TRUE(dated);
  int dates = 0;
  for (const auto& [name, value] : dated->headers) dates += name == "Date";
  EXPECT_EQ(dates, 1);
  EXPECT_EQ(dated->header("Date"), "Mon, 01 Jan 2024 00:00:00 GMT");
}

TEST(ResponseWriter, FormatsHttpDates) {
  EXPECT_EQ(web::format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(web::format_http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(ResponseWriter, EmptyBodyAnnouncesZeroLength) {
  RunningServer server;
  HttpTestClient client(server.port());
  auto r = get(client, "/nothing-here");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(r->header("Content-Length"), "0");
  EXPECT_TRUE(get(client, "/echo"));  // and the connection goes on
}

TEST(ResponseWriter, StreamedBodyWithoutLengthIsChunkedThroughItsBuffer) {
  RunningServer server;
  HttpTestClient client(server.port());
  auto r = get(client, "/stream?n=40000&chunk=16384");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r->header("Content-Length"));
  // The source gives 1,000 bytes at a time; each chunk is a buffer filled as far as it goes.
  EXPECT_EQ(r->raw_body, chunk(0, 16384) + chunk(16384, 16384) + chunk(32768, 7232) + "0\r\n\r\n");

  auto empty = get(client, "/stream?n=0");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->raw_body, "0\r\n\r\n");
  auto exact = get(client, "/stream?n=2000&chunk=1000");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->raw_body, chunk(0, 1000) + chunk(1000, 1000) + "0\r\n\r\n");
}

TEST(ResponseWriter, StreamedBodyWithItsOwnLengthIsSentPlain) {
  RunningServer server;
  HttpTestClient client(server.port());
  auto r = get(client, "/counted?n=50000&chunk=16384");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Length"), "50000");
  EXPECT_FALSE(r->header("Transfer-Encoding"));
  EXPECT_EQ(r->body, PatternSource::pattern(50000));
  // A source with more than it announced gives only the announced bytes.
  auto longer = get(client, "/counted?n=5000&announce=3000");
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->body, PatternSource::pattern(3000));
  // Stretches of a file sent as they lie, between stretches copied through the buffer.
  auto mixed = get(client, "/counted?n=50000&files=50000");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->header("Content-Length"), "50000");
  EXPECT_EQ(mixed->body, PatternSource::pattern(50000));
  auto next = get(client, "/echo");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /echo 11");
}

struct ShortCase {
  const char* name;
  std::string target;
  std::size_t bytes_sent;
};
void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class ShortBody : public ::testing::TestWithParam<ShortCase> {};

// The client gets what there is and then the end of the connection, instead of waiting for
// bytes that will never come.
TEST_P(ShortBody, EndsTheConnectionRightAfterIt) {
  const ShortCase& c = GetParam();
  RunningServer server;
  HttpTestClient client(server.port());
  ASSERT_TRUE(client.send("GET " + c.target + " HTTP/1.1\r\n\r\n"));
  auto head = client.read_response(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "1000");
  EXPECT_EQ(client.read_exact(c.bytes_sent), PatternSource::pattern(c.bytes_sent));
  EXPECT_TRUE(client.closed_by_server());
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortBody,
                         ::testing::Values(ShortCase{"SourceEndsEarly", "/counted?n=600&announce=1000", 600},
                                           ShortCase{"SourceFails", "/counted?n=600&announce=1000&fail=1", 600},
                                           ShortCase{"SourceEndsAtABufferEdge", "/counted?n=500&announce=1000&chunk=250", 500},
                                           ShortCase{"NothingAtAll", "/counted?n=0&announce=1000", 0}
#ifndef _WIN32
                                           // Winsock streams send no file stretches: every byte is copied.
                                           ,
                                           ShortCase{"FileEndsEarly", "/counted?n=1000&files=600", 600}
#endif
                                           ),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResponseWriter, FailingChunkedSourceLeavesTheBodyUnterminated) {
  RunningServer server;
  HttpTestClient client(server.port());
  ASSERT_TRUE(client.send("GET /stream?n=1500&chunk=1000&fail=1 HTTP/1.1\r\n\r\n"));
  auto head = client.read_response(/*head_request=*/true);
  ASSERT_TRUE(head);
  std::string sent = chunk(0, 1000) + chunk(1000, 500);  // what the source gave before failing
  EXPECT_EQ(client.read_exact(sent.size()), sent);
  EXPECT_TRUE(client.closed_by_server()) << "sent: " << client.leftover;  // no last chunk
}

TEST(ResponseWriter, HeadAnswerHasHeadersOnly) {
  RunningServer server;
  HttpTestClient client(server.port());
  ASSERT_TRUE(client.send("HEAD /echo HTTP/1.1\r\n\r\n"));
  auto r = client.read_response(/*head_request=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Length"), "13");  // "HEAD /echo 11"
  auto next = get(client, "/echo");  // no stray body bytes before this answer
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(next->body, "GET /echo 11");
}

TEST(ResponseWriter, Http10StreamEndsWithTheConnection) {
  RunningServer server;
  HttpTestClient client(server.port());
  auto r = get(client, "/stream?n=3000&chunk=1000", "HTTP/1.0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.0 200 OK");
  EXPECT_FALSE(r->header("Transfer-Encoding"));  // an HTTP/1.0 client knows no chunks
  EXPECT_EQ(r->body, PatternSource::pattern(3000));
}

}  // namespace
}  // namespace vdiskd::testing
