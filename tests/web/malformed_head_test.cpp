// Heads the service refuses: the connection ends without a single byte of response. Each
// refused head has a near twin that is accepted, so a test cannot pass by refusing everything.

#include <gtest/gtest.h>

#include "web/scripted_handler.h"
#include "support/http_test_client.h"

namespace vdiskd::testing {
namespace {

// Gives complete lines without the blank line that ends a head, so the caller adds it: fields(2)
// is "X-F0: v" and "X-F1: v", each with CRLF.
std::string fields(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
  return out;
}

// As fields(), but with values of `size` bytes. With a one-digit index, a line has 10 bytes
// besides its value: 6 for the name, 2 for the colon and blank, 2 for CRLF.
std::string big_fields(int count, std::size_t size) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "X-Big" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
  return out;
}

// `head` is sent as it stands, so it also holds the body where a case needs one.
struct HeadCase {
  const char* name;
  std::string head;
  bool accepted;
};

// gtest finds this through the argument's namespace, so it must stay beside HeadCase. Without it,
// gtest would describe a parameter by dumping the object's bytes.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class RequestHead : public ::testing::TestWithParam<HeadCase> {};

// A refusal has two parts: the connection ends without an answer, and the handler was not called.
// An accepted head must reach a 200 answer.
TEST_P(RequestHead, IsAcceptedOrEndsTheConnectionSilently) {
  const HeadCase& c = GetParam();
  RunningServer server;
  HttpTestClient client(server.port());
  client.send(c.head);  // the server may stop reading part-way through a head it refuses
  if (c.accepted) {
    auto r = client.read_response();
    ASSERT_TRUE(r);
    // The first 12 characters are exactly "HTTP/1.1 200", so the reason phrase is left open.
    EXPECT_EQ(r->status_line.substr(0, 12), "HTTP/1.1 200");
  } else {
    EXPECT_TRUE(client.closed_by_server()) << "got: " << client.leftover.substr(0, 200);
    EXPECT_EQ(server.handler.calls, 0);
  }
}

// Pairs mark the limits: 100 fields pass and 101 do not; equal repeated Content-Length values pass
// and differing ones do not. With request line and blank line, the two heads of 60,000-byte fields
// have 360,082 and 420,092 bytes, so the head limit lies between them. Chunked is refused beside
// another coding, in either order, and beside a Content-Length. A lower-case method is well
// formed, so that request still reaches the handler.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHead,
    ::testing::Values(
        HeadCase{"HundredFields", "GET /echo HTTP/1.1\r\n" + fields(100) + "\r\n", true},
        HeadCase{"HundredAndOneFields", "GET /echo HTTP/1.1\r\n" + fields(101) + "\r\n", false},
        HeadCase{"EncodedBackslash", "GET /echo?p=C:%5CVMs%5Cd.vhdx HTTP/1.1\r\n\r\n", true},
        HeadCase{"RawBackslash", "GET /echo?p=C:\\VMs\\d.vhdx HTTP/1.1\r\n\r\n", false},
        HeadCase{"EncodedNonAscii", "GET /echo?p=%C3%A9 HTTP/1.1\r\n\r\n", true},
        HeadCase{"RawNonAscii", "GET /echo?p=\xC3\xA9 HTTP/1.1\r\n\r\n", false},
        HeadCase{"RawQuote", "GET /echo/\"x\" HTTP/1.1\r\n\r\n", false},
        HeadCase{"RawAngleBracket", "GET /echo/<x> HTTP/1.1\r\n\r\n", false},
        HeadCase{"RawDel", "GET /echo/\x7F HTTP/1.1\r\n\r\n", false},
        HeadCase{"LowerCaseMethodIsNotMalformed", "get /echo HTTP/1.1\r\n\r\n", true},
        HeadCase{"ContentLengthNotANumber", "POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n", false},
        HeadCase{"ContentLengthsAgree", "POST /read HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", true},
        HeadCase{"ContentLengthsDisagree", "POST /echo HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
                 false},
        HeadCase{"TransferEncodingGzip", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", false},
        HeadCase{"TransferEncodingChunkedThenGzip",
                 "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", false},
        HeadCase{"TransferEncodingGzipThenChunked",
                 "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", false},
        HeadCase{"ContentLengthAndChunked",
                 "POST /echo HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
        HeadCase{"UnsupportedVersion", "GET /echo HTTP/2.0\r\n\r\n", false},
        HeadCase{"FieldValueOf65000Bytes", "GET /echo HTTP/1.1\r\n" + big_fields(1, 65'000) + "\r\n", true},
        // Fields are kept by us, not in Beast's store: only the head limit bounds a value.
        HeadCase{"FieldValueOf70000Bytes", "GET /echo HTTP/1.1\r\n" + big_fields(1, 70'000) + "\r\n", true},
        HeadCase{"HeadUnderTheLimit", "GET /echo HTTP/1.1\r\n" + big_fields(6, 60'000) + "\r\n", true},
        HeadCase{"HeadOverTheLimit", "GET /echo HTTP/1.1\r\n" + big_fields(7, 60'000) + "\r\n", false},
        HeadCase{"BareLineFeeds", "GET /echo HTTP/1.1\nHost: x\n\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

// With a single worker, a server still waiting for the rest of the first head could not answer the
// second client.
TEST(RequestHead, ClientClosingMidHeadEndsTheConnection) {
  RunningServer server({1, 5, nullptr});
  {
    // The block ends this client's life in the middle of a field line, before the next one
    // connects.
    HttpTestClient client(server.port());
    client.send("GET /echo HTTP/1.1\r\nHost:");
  }
  HttpTestClient next(server.port());  // the only worker is free again
  next.send("GET /echo HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(next.read_response());
  // Only the complete request may be counted; the broken head must not have reached the handler.
  EXPECT_EQ(server.handler.calls, 1);
}

}  // namespace
}  // namespace vdiskd::testing
