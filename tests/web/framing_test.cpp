// Request shapes that smuggle a second request through a first one when two readers frame it
// differently: each is sent as the first request of a connection, which the intake reads, and as
// a later one, which the worker reads, and must get the same answers both ways: the answers the
// service has always given them. A request "GET /echo?after" follows each shape, so that any body
// byte taken for a head, or head byte taken for a body, shows in the answers.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "web/scripted_handler.h"
#include "support/http_test_client.h"

namespace vdiskd::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

struct Shape {
  const char* name;
  std::string sent;      // the "after" request is sent behind it
  std::string answered;  // status lines and bodies, in order; "|closed" when the connection ended
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

const std::string after = "GET /echo?after HTTP/1.1\r\nConnection: close\r\n\r\n";

// Every answer until the server ends the connection or goes quiet, as "<status line> <body>"
// joined by "|".
std::string answers(HttpTestClient& client) {
  std::string out;
  for (;;) {
    auto r = client.read_response();
    if (!r) break;
    if (!out.empty()) out += '|';
    out += r->status_line;
    if (!r->body.empty()) out += " " + r->body;
    if (r->status() == 100) continue;
  }
  if (client.closed_by_server()) out += "|closed";
  return out;
}

class Framing : public ::testing::TestWithParam<Shape> {};

TEST_P(Framing, IsTheSameForTheIntakeAndTheWorker) {
  const Shape& shape = GetParam();
  // A body that does not come is given up soon.
  RunningServer server({2, 5, nullptr}, web::TimeLimits{5s, 300ms, 30s});
  {
    SCOPED_TRACE("first request of its connection");
    HttpTestClient client(server.port(), 1500ms);
    ASSERT_TRUE(client.send(shape.sent + after));
    EXPECT_EQ(answers(client), shape.answered);
  }
  {
    SCOPED_TRACE("after another request on its connection");
    HttpTestClient client(server.port(), 1500ms);
    ASSERT_TRUE(client.send("GET /echo?before HTTP/1.1\r\n\r\n"));
    auto before = client.read_response();
    ASSERT_TRUE(before);
    ASSERT_EQ(before->body, "GET /echo?before 11");
    ASSERT_TRUE(client.send(shape.sent + after));
    EXPECT_EQ(answers(client), shape.answered);
  }
}

const std::string post_read = "POST /read HTTP/1.1\r\n";
const std::string echoed_after = "HTTP/1.1 200 OK GET /echo?after 11";

INSTANTIATE_TEST_SUITE_P(
    Shapes, Framing,
    ::testing::Values(
        Shape{"ContentLengthAndChunked", post_read + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "|closed"},
        Shape{"ChunkedAndContentLength", post_read + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "|closed"},
        Shape{"SameContentLengthTwice", post_read + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK hello|HTTP/1.1 200 OK GET /echo?after 11|closed"},
        Shape{"ContentLengthsDisagree", post_read + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", "|closed"},
        Shape{"ContentLengthList", post_read + "Content-Length: 5, 5\r\n\r\nhello", "HTTP/1.1 200 OK hello|HTTP/1.1 200 OK GET /echo?after 11|closed"},
        Shape{"ContentLengthWithSign", post_read + "Content-Length: +5\r\n\r\nhello", "|closed"},
        Shape{"ContentLengthNotANumber", post_read + "Content-Length: abc\r\n\r\n", "|closed"},
        Shape{"ChunkSizeNotHex", post_read + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request read failed: bad chunk|closed"},
        Shape{"ChunkSizeTooLarge", post_read + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request read failed: bad chunk|closed"},
        Shape{"ChunkSizeWithExtension", post_read + "Transfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 200 OK hello|HTTP/1.1 200 OK GET /echo?after 11|closed"},
        Shape{"ChunkWithoutItsLineEnd", post_read + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloX0\r\n\r\n", "HTTP/1.1 400 Bad Request read failed: bad chunk|closed"},
        Shape{"ChunkedWithTrailer", post_read + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", "HTTP/1.1 200 OK hello|HTTP/1.1 200 OK GET /echo?after 11|closed"},
        Shape{"ChunkedTwice", post_read + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "|closed"},
        Shape{"ChunkedThenIdentity", post_read + "Transfer-Encoding: chunked, identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "|closed"},
        Shape{"ChunkedInCapitals", post_read + "transfer-encoding: CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 200 OK hello|HTTP/1.1 200 OK GET /echo?after 11|closed"},
        Shape{"BlankBeforeColon", post_read + "Transfer-Encoding : chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "|closed"},
        Shape{"FoldedField", "GET /echo HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", "HTTP/1.1 200 OK GET /echo 11|HTTP/1.1 200 OK GET /echo?after 11|closed"},
        Shape{"FoldedTransferEncoding", post_read + "Transfer-Encoding:\r\n chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 200 OK hello|HTTP/1.1 200 OK GET /echo?after 11|closed"},
        Shape{"BareLineFeeds", "GET /echo HTTP/1.1\nHost: x\n\n", "|closed"},
        Shape{"BareLineFeedInAField", "GET /echo HTTP/1.1\r\nX-A: a\nContent-Length: 5\r\n\r\nhello", "|closed"},
        Shape{"NulInAField", "GET /echo HTTP/1.1\r\nX-A: a\0b\r\n\r\n"s, "|closed"},
        Shape{"NulInTheTarget", "GET /ec\0ho HTTP/1.1\r\n\r\n"s, "|closed"},
        Shape{"AbsoluteFormTarget", "GET http://localhost/echo HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found|HTTP/1.1 200 OK GET /echo?after 11|closed"},
        Shape{"Http10KeepAlive", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK GET /echo 10|closed"},
        Shape{"Http10WithABody", "POST /read HTTP/1.0\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello", "HTTP/1.0 200 OK hello|closed"},
        Shape{"ExpectWithAWrongKey", "POST /peek HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 100 Continue|HTTP/1.1 401 Unauthorized denied|HTTP/1.1 200 OK GET /echo?after 11|closed"},
        Shape{"ExpectOnHttp10", "POST /peek HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.0 401 Unauthorized denied|closed"},
        Shape{"ExpectWithoutABody", "GET /echo HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.1 100 Continue|HTTP/1.1 200 OK GET /echo 11|HTTP/1.1 200 OK GET /echo?after 11|closed"},
        Shape{"BodyLongerThanItsLength", post_read + "Content-Length: 3\r\n\r\nhelloGET /echo?smuggled HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK hel|HTTP/1.1 200 OK loGET /echo?smuggled 11|HTTP/1.1 200 OK GET /echo?after 11|closed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vdiskd::testing
