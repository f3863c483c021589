// The service as it runs: the real listener and worker pool, the real pipeline over the real
// route table and the host's platform, driven over loopback by a raw socket client. These are
// the answers that only the assembled request path gives: guard and routing together, the
// connection layer's framing around the pipeline's pages, and a real disk read end to end.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_client.h"
#include "support/loopback_service.h"
#include "support/open_descriptors.h"
#include "support/temp_dir.h"
#include "web/error_pages.h"
#include "web/server.h"

namespace vdiskd {
namespace {

using namespace std::chrono_literals;
using testing::encode_segment;
using testing::HttpResponse;
using testing::HttpTestClient;
using testing::open_descriptors;

constexpr std::string_view key = "secret";
// Long enough that a connection the service wrongly keeps open shows as a client time-out.
constexpr std::uint32_t keep_alive_seconds = 30;
// A body is due within a second here (the service's own 5 s in the binary): a stalled one ends soon.
constexpr web::TimeLimits body_limited{10s, 1s, 30s};

std::string spaces(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

std::string page(int code, const std::string& reason, const std::string& sentence) {
  const std::string c = std::to_string(code);
  return "\n" + spaces(12) + "<!DOCTYPE html>\n" + spaces(12) + "<html>\n" + spaces(12) + "<head>\n" + spaces(16) +
         "<meta charset=\"utf-8\">\n" + spaces(16) + "<title>" + c + " " + reason + "</title>\n" + spaces(12) +
         "</head>\n" + spaces(12) + "<body align=\"center\">\n" + spaces(16) + "<div align=\"center\">\n" +
         spaces(20) + "<h1>" + c + ": " + reason + "</h1>\n" + spaces(20) + "<p>" + sentence + "</p>\n" +
         spaces(20) + "<hr />\n" + spaces(20) + "<small>" + std::string(web::product_word) + "</small>\n" +
         spaces(16) + "</div>\n" + spaces(12) + "</body>\n" + spaces(12) + "</html>\n" + spaces(8);
}

const std::string page_401 = page(401, "Unauthorized", "The request requires user authentication.");
const std::string page_400 = page(400, "Bad Request",
                                  "The request could not be understood by the server due\n" + spaces(16) +
                                      "to malformed syntax.");
const std::string page_404 = page(404, "Not Found", "The requested resource could not be found.");

const std::string key_line = "auth_key: " + std::string(key) + "\r\n";

bool is_imf_fixdate(const std::string& text) {
  static const std::regex form(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT");
  return std::regex_match(text, form);
}

std::set<std::string> header_names(const HttpResponse& response) {
  std::set<std::string> names;
  for (const auto& [name, value] : response.headers) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(lower);
  }
  return names;
}

class Service : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new testing::LoopbackService(key, web::ServeOptions{4, keep_alive_seconds, nullptr}, body_limited);
    ASSERT_TRUE(service_->started()) << service_->bind_error();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    if (service_ == nullptr || !service_->started()) GTEST_SKIP() << "the service did not start";
  }

  static std::uint16_t port() { return service_->port(); }

  static inline testing::LoopbackService* service_ = nullptr;
};

// Guard and routing meet only here: which of 401, the 404 page and the plain-text 404 a request
// gets depends on the order of route matching, the guard and the parameter steps. Every answer
// carries the same four headers and nothing else.
TEST_F(Service, GuardRoutingAndParametersDecideTheAnswer) {
  struct Case {
    const char* name;
    std::string request;  // the request line and headers, without the empty line that ends them
    int status;
    std::string content_type;
    std::string body;
    std::string payload = "";  // sent as the request body, with its Content-Length
  };
  const std::string html = "text/html; charset=utf-8";
  const std::vector<Case> cases = {
      {"info without key", "GET /vdisk/x/info HTTP/1.1\r\nHost: h\r\n", 401, html, page_401},
      {"rct without key", "GET /vdisk/x/rct HTTP/1.1\r\nHost: h\r\n", 401, html, page_401},
      {"changes without key", "GET /vdisk/x/rct/abc/changes HTTP/1.1\r\nHost: h\r\n", 401, html, page_401},
      {"content without key", "GET /vdisk/x/content?ranges=0:512 HTTP/1.1\r\nHost: h\r\n", 401, html, page_401},
      {"wrong key", "GET /vdisk/x/info HTTP/1.1\r\nauth_key: Secret\r\n", 401, html, page_401},
      {"key with a trailing byte", "GET /vdisk/x/info HTTP/1.1\r\nauth_key: secret!\r\n", 401, html, page_401},
      {"post content without key", "POST /vdisk/x/content HTTP/1.1\r\nContent-Type: application/json\r\n", 401, html,
       page_401, "[]"},
      {"form override to GET", "POST /vdisk/x/info HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n",
       401, html, page_401, "_method=get"},
      {"bad enabled without key", "PUT /vdisk/x/rct?enabled=maybe HTTP/1.1\r\nContent-Length: 0\r\n", 401, html,
       page_401},
      {"bad enabled with key", "PUT /vdisk/x/rct?enabled=maybe HTTP/1.1\r\nContent-Length: 0\r\n" + key_line, 404,
       html, page_404},
      {"content without ranges", "GET /vdisk/x/content HTTP/1.1\r\n" + key_line, 404, html, page_404},
      {"no route, no key", "GET /nope HTTP/1.1\r\nHost: h\r\n", 404, html, page_404},
      {"no route, key", "GET /nope HTTP/1.1\r\n" + key_line, 404, html, page_404},
      {"root", "GET / HTTP/1.1\r\n" + key_line, 404, html, page_404},
      {"too few segments", "GET /vdisk/x HTTP/1.1\r\n" + key_line, 404, html, page_404},
      {"too many segments", "GET /vdisk/x/info/more HTTP/1.1\r\nHost: h\r\n", 404, html, page_404},
      {"static segment in upper case", "GET /VDISK/x/info HTTP/1.1\r\n" + key_line, 404, html, page_404},
      {"method no route has", "DELETE /vdisk/x/info HTTP/1.1\r\nContent-Length: 0\r\n", 404, html, page_404},
      {"post content without a format", "POST /vdisk/x/content HTTP/1.1\r\n" + key_line, 404, html, page_404, "[]"},
      {"encoded Windows path", "GET /vdisk/C:%5Cno%5Csuch.vhdx/info HTTP/1.1\r\n" + key_line, 404,
       "text/plain; charset=utf-8", "Bad vdisk path: C:\\no\\such.vhdx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestClient client(port(), 10s);
    ASSERT_TRUE(client.connected());
    const std::string framing =
        c.payload.empty() ? "\r\n" : "Content-Length: " + std::to_string(c.payload.size()) + "\r\n\r\n";
    ASSERT_TRUE(client.send(c.request + framing + c.payload));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status_line, c.status == 401 ? "HTTP/1.1 401 Unauthorized" : "HTTP/1.1 404 Not Found");
    EXPECT_EQ(header_names(*response), (std::set<std::string>{"content-type", "server", "content-length", "date"}));
    EXPECT_EQ(response->header("Content-Type"), c.content_type);
    EXPECT_EQ(response->header("Server"), std::string(web::product_word));
    EXPECT_EQ(response->header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_TRUE(is_imf_fixdate(response->header("Date").value_or(""))) << response->header("Date").value_or("");
    EXPECT_EQ(response->body, c.body);
  }
}

// Heads the connection layer takes but the intake refuses: the 400 page, which does not pass
// through dispatch and so carries no Server header.
TEST_F(Service, IntakeRefusalsGetThe400PageWithoutServer) {
  const char* request_lines[] = {
      "get /vdisk/x/info HTTP/1.1",
      "PROPFIND /vdisk/x/info HTTP/1.1",
      "GET http://h/vdisk/x/info HTTP/1.1",
  };
  for (const char* line : request_lines) {
    SCOPED_TRACE(line);
    HttpTestClient client(port(), 10s);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(std::string(line) + "\r\n" + key_line + "\r\n"));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(header_names(*response), (std::set<std::string>{"content-type", "content-length", "date"}));
    EXPECT_EQ(response->body, page_400);
  }
}

TEST_F(Service, ExpectContinueIsAnsweredBeforeTheGuardRefuses) {
  HttpTestClient client(port(), 10s);
  ASSERT_TRUE(client.connected());
  const std::string body = R"([{"offset":0,"length":512}])";
  ASSERT_TRUE(client.send("POST /vdisk/x/content HTTP/1.1\r\nHost: h\r\nauth_key: wrong\r\n"
                          "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n"));
  // The body goes out only once the interim answer is in, as a client that waits for it does.
  EXPECT_EQ(client.read_exact(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send(body));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status_line, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(response->body, page_401);
}

// 512 bytes of look-ahead and 1,024 drained: a refused body one byte longer may go on, so the
// connection cannot carry another request.
TEST_F(Service, UnreadBodyOfARefusedPostDecidesReuse) {
  struct Case {
    std::size_t body_size;
    bool reused;
  } cases[] = {{0, true}, {1535, true}, {1536, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body_size);
    HttpTestClient client(port(), 10s);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("POST /vdisk/x/content HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                            "Content-Length: " +
                            std::to_string(c.body_size) + "\r\n\r\n" + std::string(c.body_size, '[')));
    auto refused = client.read_response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status(), 401);
    EXPECT_EQ(refused->body, page_401);

    // The send may fail once the service has gone; what counts is whether anything answers.
    client.send("GET /nope HTTP/1.1\r\n" + key_line + "\r\n");
    if (c.reused) {
      auto second = client.read_response();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->status(), 404);
      EXPECT_EQ(second->body, page_404);
    } else {
      auto rest = client.read_until_close();
      EXPECT_TRUE(rest.closed) << "the connection stayed open";
      EXPECT_EQ(rest.bytes, "");
    }
  }
}

TEST_F(Service, OneConnectionCarriesSeveralRequests) {
  HttpTestClient client(port(), 10s);
  ASSERT_TRUE(client.connected());
  // The second request follows the first body in the same write: the look-ahead must stop at
  // the body's end and leave the next head where the connection reads it.
  ASSERT_TRUE(client.send("POST /vdisk/x/content HTTP/1.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: 2\r\n\r\n[]"
                          "GET /vdisk/x/info HTTP/1.1\r\n\r\n"));
  for (int round = 0; round < 2; ++round) {
    auto response = client.read_response();
    ASSERT_TRUE(response) << round;
    EXPECT_EQ(response->status(), 401);
    EXPECT_FALSE(response->header("Connection")) << round;
  }
  ASSERT_TRUE(client.send("GET /nope HTTP/1.1\r\n" + key_line + "\r\n"));
  auto third = client.read_response();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status(), 404);

  ASSERT_TRUE(client.send("GET /nope HTTP/1.1\r\nConnection: close\r\n\r\n"));
  auto last = client.read_response();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status(), 404);
  EXPECT_EQ(last->header("Connection"), "close");
  auto rest = client.read_until_close();
  EXPECT_TRUE(rest.closed);
  EXPECT_EQ(rest.bytes, "");
}

TEST_F(Service, Http10GetsOneResponseInItsOwnVersion) {
  struct Case {
    const char* headers;
    std::optional<std::string> connection;
  } cases[] = {{"", "close"}, {"Connection: keep-alive\r\n", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    HttpTestClient client(port(), 10s);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(std::string("GET /vdisk/x/info HTTP/1.0\r\n") + c.headers + "\r\n"));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status_line, "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(response->header("Connection"), c.connection);
    EXPECT_EQ(response->body, page_401);
    auto rest = client.read_until_close();
    EXPECT_TRUE(rest.closed);
    EXPECT_EQ(rest.bytes, "");
  }
}

// No route takes HEAD: it comes back as GET, and the page it ends in keeps its length but
// sends no byte of it.
TEST_F(Service, HeadOfAPageAnnouncesItsLengthOnly) {
  struct Case {
    std::string target;
    std::string key_header;
    std::string status_line;
    std::size_t length;
  };
  const Case cases[] = {
      {"/vdisk/x/info", "", "HTTP/1.1 401 Unauthorized", page_401.size()},
      {"/vdisk/x/content", key_line, "HTTP/1.1 404 Not Found", page_404.size()},
      {"/nope", key_line, "HTTP/1.1 404 Not Found", page_404.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpTestClient client(port(), 10s);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("HEAD " + c.target + " HTTP/1.1\r\nConnection: close\r\n" + c.key_header + "\r\n"));
    auto response = client.read_response(/*head_only=*/true);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status_line, c.status_line);
    EXPECT_EQ(response->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(response->header("Content-Length"), std::to_string(c.length));
    auto rest = client.read_until_close();
    EXPECT_TRUE(rest.closed);
    EXPECT_EQ(rest.bytes, "") << "body bytes after a HEAD answer";
  }
}

// A head the connection layer cannot take ends the connection without a byte of answer; one
// within the limits of field count and head size is answered, however its bytes are spread.
TEST_F(Service, HeadsPastTheLimitsOrMalformedEndWithoutAnswer) {
  auto with_fields = [](int count, std::size_t value_size = 1) {
    std::string head = "GET /nope HTTP/1.1\r\n";
    for (int i = 0; i < count; ++i)
      head += "X-Field-" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
    return head + "\r\n";
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool answered;
  };
  const Case cases[] = {
      {"raw backslash", "GET /vdisk/C:\\no\\such.vhdx/info HTTP/1.1\r\n" + key_line + "\r\n", false},
      {"raw byte 0x80", "GET /vdisk/\x80.vhdx/info HTTP/1.1\r\n" + key_line + "\r\n", false},
      {"101 header fields", with_fields(101), false},
      {"100 header fields", with_fields(100), true},
      {"head of 410,000 bytes", with_fields(10, 41000), true},
      {"head of 425,000 bytes", with_fields(10, 42500), false},
      // Taken for a request without body, the body would be served as a second request.
      {"Transfer-Encoding gzip", "POST /vdisk/x/content HTTP/1.1\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: gzip\r\n\r\nGET /nope HTTP/1.1\r\n\r\n", false},
      {"Content-Length abc", "POST /vdisk/x/content HTTP/1.1\r\nContent-Length: abc\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestClient client(port(), 10s);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.bytes));
    if (c.answered) {
      auto response = client.read_response();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status(), 404);
    } else {
      auto rest = client.read_until_close();
      EXPECT_TRUE(rest.closed) << "the connection stayed open";
      EXPECT_EQ(rest.bytes, "");
    }
  }
}

// Only the count of fields and the size of the whole head are limited: a single long field
// inside them is an ordinary request.
TEST_F(Service, OneLongFieldWithinTheHeadLimitIsAnswered) {
  for (std::size_t size : {65533u, 65534u, 70000u, 300000u}) {
    SCOPED_TRACE(size);
    HttpTestClient client(port(), 10s);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET /nope HTTP/1.1\r\nX-Long: " + std::string(size, 'v') + "\r\n\r\n"));
    auto response = client.read_response();
    ASSERT_TRUE(response) << "no answer to a head within the limits";
    EXPECT_EQ(response->status(), 404);
    EXPECT_EQ(response->body, page_404);
  }
}

// A body that stops arriving fails its reads at its time limit: the worker answers the 400 page
// and gives the connection up instead of waiting for the rest.
TEST_F(Service, StalledBodyEndsInThe400Page) {
  HttpTestClient client(port(), 30s);
  ASSERT_TRUE(client.connected());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send("POST /vdisk/x/content HTTP/1.1\r\n" + key_line +
                          "Content-Type: application/json\r\nContent-Length: 600\r\n\r\n[{\"offset\":0,"));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(response->body, page_400);
  auto rest = client.read_until_close();
  EXPECT_TRUE(rest.closed);
  EXPECT_EQ(rest.bytes, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// One small VHDX that qemu-img made, with the guest's bytes as qemu-img converts them; made
// once for the tests that read it.
struct DiskImage {
  testing::TempDir dir;
  std::filesystem::path path = dir / "disk.vhdx";
  std::string guest;  // empty when qemu-img could not make the image
};

const DiskImage& disk_image() {
  static const std::unique_ptr<DiskImage> image = [] {
    auto made = std::make_unique<DiskImage>();
    const auto raw = made->dir / "disk.raw";
    const std::string file = "'" + made->path.string() + "'";
    if (testing::run_command("qemu-img create -q -f vhdx " + file + " 4M >/dev/null") &&
        testing::run_command("qemu-io -f vhdx -c 'write -P 0x5a 0 256' -c 'write -P 0xc3 256 4k' "
                             "-c 'write -P 0x17 1M 64k' -c 'write -P 0xe8 3M 8k' " + file + " >/dev/null") &&
        testing::run_command("qemu-img convert -f vhdx -O raw " + file + " '" + raw.string() + "'"))
      made->guest = testing::read_file(raw);
    return made;
  }();
  return *image;
}

class ServiceOverDisk : public Service {
 protected:
  void SetUp() override {
    Service::SetUp();
    if (IsSkipped()) return;
    if (disk_image().guest.size() != 4u << 20) {
      if (testing::tools_required()) FAIL() << "qemu-img could not make the image (CI=true)";
      GTEST_SKIP() << "qemu-img could not make the image";
    }
    base_ = "/vdisk/" + encode_segment(disk_image().path.string());
  }
  static const std::string& guest() { return disk_image().guest; }
  std::string base_;
};

// Read through every layer: the socket, the pipeline, the guard, the path parameter, the host
// platform and the device stream.
TEST_F(ServiceOverDisk, InfoAndContentOverOneConnection) {
  HttpTestClient client(port(), 10s);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET " + base_ + "/info HTTP/1.1\r\n" + key_line + "\r\n"));
  auto info = client.read_response();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(info->header("Content-Type"), "application/json");
  EXPECT_EQ(info->body, "{\"virtual_size\":" + std::to_string(guest().size()) + ",\"parent_path\":null}");

  ASSERT_TRUE(client.send("GET " + base_ + "/content?ranges=0:512 HTTP/1.1\r\n" + key_line + "\r\n"));
  auto content = client.read_response();
  ASSERT_TRUE(content);
  EXPECT_EQ(content->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(content->header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(content->header("Content-Length"), "512");
  EXPECT_FALSE(content->header("Transfer-Encoding"));
  EXPECT_TRUE(content->body == guest().substr(0, 512)) << "content differs from qemu-img convert";
}

// A range list longer than the look-ahead, sent chunked after a 100 Continue: the body guard
// must get the buffered bytes first and then the rest of the stream, across chunk boundaries.
TEST_F(ServiceOverDisk, ChunkedJsonBodyLongerThanTheLookAhead) {
  std::string json = "[";
  std::string expected;
  for (std::uint64_t i = 0; i < 60; ++i) {
    const std::uint64_t offset = (i * 104729) % (guest().size() - 700);
    const std::uint64_t length = 1 + (i * 37) % 700;
    json += (i ? ", " : "") + std::string("{\"offset\": ") + std::to_string(offset) +
            ", \"length\": " + std::to_string(length) + "}";
    expected += guest().substr(offset, length);
  }
  json += "]";
  ASSERT_GT(json.size(), 1536u);

  HttpTestClient client(port(), 10s);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("POST " + base_ + "/content HTTP/1.1\r\n" + key_line +
                          "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                          "Expect: 100-continue\r\n\r\n"));
  EXPECT_EQ(client.read_exact(25), "HTTP/1.1 100 Continue\r\n\r\n");
  static const char hex[] = "0123456789abcdef";
  for (std::size_t at = 0; at < json.size(); at += 97) {
    const std::string piece = json.substr(at, 97);
    ASSERT_TRUE(client.send(std::string(1, hex[piece.size() >> 4]) + hex[piece.size() & 15] + "\r\n" + piece +
                            "\r\n"));
  }
  ASSERT_TRUE(client.send("0\r\n\r\n"));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(response->header("Content-Length"), std::to_string(expected.size()));
  EXPECT_TRUE(response->body == expected) << "content differs from qemu-img convert";

  // The whole body was read, so the connection goes on.
  ASSERT_TRUE(client.send("GET " + base_ + "/content?ranges=1048576:16 HTTP/1.1\r\n" + key_line + "\r\n"));
  auto next = client.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, guest().substr(1048576, 16));
}

// Every request opens and attaches the disk with its own handle; clients at once on the same
// disk must each get their own bytes.
TEST_F(ServiceOverDisk, ClientsAtOnceReadTheSameDisk) {
  constexpr int clients = 4;  // one per worker, so none waits in the backlog
  constexpr int rounds = 5;
  std::vector<std::string> faults(clients);
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      HttpTestClient client(port(), 10s);
      if (!client.connected()) {
        faults[t] = "no connection";
        return;
      }
      for (int round = 0; round < rounds; ++round) {
        const std::uint64_t offset = 1048576 - 20000 + static_cast<std::uint64_t>(t * 9000 + round * 1111);
        const std::uint64_t length = 40000 + static_cast<std::uint64_t>(t * 100);
        if (!client.send("GET " + base_ + "/content?ranges=" + std::to_string(offset) + ":" +
                         std::to_string(length) + ",0:300 HTTP/1.1\r\n" + key_line + "\r\n")) {
          faults[t] = "send failed";
          return;
        }
        auto response = client.read_response();
        if (!response || response->status() != 200) {
          faults[t] = "round " + std::to_string(round) + ": " + (response ? response->status_line : "no answer");
          return;
        }
        if (response->body != guest().substr(offset, length) + guest().substr(0, 300)) {
          faults[t] = "round " + std::to_string(round) + ": wrong bytes";
          return;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < clients; ++t) EXPECT_EQ(faults[t], "") << "client " << t;
}

// Every way a content answer can end without its body going out whole must still close the
// disk, the device and the connection: a HEAD that drops the stream, a client that leaves
// mid-body, a range list refused after the disk path was taken.
TEST_F(ServiceOverDisk, EveryEndingReleasesDiskAndConnection) {
  // Connections of earlier tests may still be closing on the service's side.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t before = open_descriptors();
  for (int round = 0; round < 3; ++round) {
    {
      HttpTestClient client(port(), 10s);
      ASSERT_TRUE(client.send("HEAD " + base_ + "/content?ranges=0:4096 HTTP/1.1\r\n" + key_line + "\r\n"));
      auto head = client.read_response(/*head_only=*/true);
      ASSERT_TRUE(head);
      EXPECT_EQ(head->status(), 200);
      EXPECT_EQ(head->header("Content-Length"), "0");
    }
    {
      HttpTestClient client(port(), 10s);
      ASSERT_TRUE(client.send("GET " + base_ + "/content?ranges=0:4194304,0:4194304 HTTP/1.1\r\n" + key_line +
                              "\r\n"));
      EXPECT_EQ(client.read_exact(15), "HTTP/1.1 200 OK");
    }
    {
      HttpTestClient client(port(), 10s);
      ASSERT_TRUE(client.send("POST " + base_ + "/content HTTP/1.1\r\n" + key_line +
                              "Content-Type: application/json\r\nContent-Length: 14\r\n\r\n[{\"offset\":0}]"));
      auto refused = client.read_response();
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status(), 422);
    }
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (open_descriptors() > before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(open_descriptors(), before);
}

}  // namespace
}  // namespace vdiskd
