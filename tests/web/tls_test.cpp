// HTTP over TLS with a throwaway certificate made by the openssl tool for each test run.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <memory>

#include "config/settings.h"
#include "web/scripted_handler.h"
#include "support/http_test_client.h"
#include "support/temp_dir.h"
#include "support/tls_test_client.h"
#include "web/tls.h"

namespace vdiskd::testing {
namespace {

using namespace std::chrono_literals;

// Runs the server over TLS on a local port and checks what real clients see: answers, accepted
// protocol versions, time limits and who holds a worker. SetUp makes a certificate and key pair
// and builds one TLS context from it, which options() hands to the server a test starts. Clients
// then talk to that server's port, over TLS or in plain bytes, and the handler's call count shows
// which requests got through. The context is lent as a bare pointer, so a server must end before
// the fixture does; as a local of the test body, it does.
class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    pem_ = make_certificate(dir_, "server");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with a null
    // tls_.
    ASSERT_FALSE(pem_.cert.empty()) << "openssl could not make a certificate";
    auto tls = web::TlsServer::create(config::TlsConfig{pem_.cert, pem_.key});
    ASSERT_TRUE(tls) << tls.error();
    tls_ = std::make_unique<web::TlsServer>(std::move(*tls));
  }
  web::ServeOptions options(std::uint16_t workers, std::optional<std::uint32_t> keep_alive) {
    return {workers, keep_alive, tls_.get()};
  }

  TempDir dir_;
  Pem pem_;
  std::unique_ptr<web::TlsServer> tls_;
};

TEST_F(Tls, RequestsRoundTripOnOneConnection) {
  RunningServer server(options(2, 5));
  TlsClient client(server.port());
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(client.protocol() == "TLSv1.3" || client.protocol() == "TLSv1.2") << client.protocol();
  // The second pass needs the connection kept open and the first body read to its end: a leftover
  // "hello" would run into the next request line.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.send("POST /read HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"));
    std::string r = client.read_response();
    EXPECT_EQ(r.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(r.substr(r.size() - 5), "hello");
  }
}

TEST_F(Tls, SpeaksTls12And13Only) {
  RunningServer server(options(2, 5));
  struct Case {
    int version;
    const char* name;
    bool accepted;
  };
  for (Case c : {Case{TLS1_3_VERSION, "TLSv1.3", true}, Case{TLS1_2_VERSION, "TLSv1.2", true},
                 Case{TLS1_1_VERSION, "TLSv1.1", false}}) {
    TlsClient client(server.port(), c.version);
    // A refused version shows as a client that never connects, so there is no session to send a
    // request on.
    EXPECT_EQ(client.connected(), c.accepted) << c.name;
    if (!c.accepted) continue;
    EXPECT_EQ(client.protocol(), c.name);
    ASSERT_TRUE(client.send("GET /echo HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.read_response().substr(0, 15), "HTTP/1.1 200 OK") << c.name;
  }
}

// The server's order of suites wins: a client that prefers one the server ranks lower still gets
// the server's first choice among those it offers.
TEST_F(Tls, ServerOrderOfSuitesWins) {
  RunningServer server(options(2, 5));
  TlsClient client(server.port(), TLS1_2_VERSION, 5000ms,
                   "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256");
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.suite(), "ECDHE-ECDSA-AES128-GCM-SHA256");
  TlsClient weak_only(server.port(), TLS1_2_VERSION, 5000ms, "ECDHE-ECDSA-AES128-SHA:AES128-GCM-SHA256");
  EXPECT_FALSE(weak_only.connected()) << weak_only.suite();
}

TEST_F(Tls, PlainHttpOnTheTlsPortGetsNoAnswer) {
  RunningServer server(options(1, 5));
  {
    HttpTestClient plain(server.port());
    ASSERT_TRUE(plain.send("GET /echo HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(plain.read_response());
  }
  TlsClient client(server.port());  // the only worker took the next connection
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /echo HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.read_response().substr(0, 15), "HTTP/1.1 200 OK");
  // Only the TLS request is counted; the plain one never reached the handler.
  EXPECT_EQ(server.handler.calls, 1);
}

TEST_F(Tls, IdleLimitAppliesUnderTls) {
  RunningServer server(options(1, 1));
  TlsClient client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /echo HTTP/1.1\r\n\r\n"));
  // The answer is read before the clock starts, so the wait below is the keep-alive time of 1 s
  // and not the first head's limit.
  ASSERT_FALSE(client.read_response().empty());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// The first head's limit runs from the accept: a client that never starts the handshake, and
// one that completes it and then says nothing, are both cut off when it ends.
TEST_F(Tls, HandshakeCountsTowardsTheFirstHeadLimit) {
  // The head limit is 800 ms and the keep-alive time 5 s, so a close before 3 s can't be the
  // keep-alive running out.
  RunningServer server(options(1, 5), web::TimeLimits{800ms, 5000ms, 30000ms});
  {
    HttpTestClient silent(server.port(), 5s);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.closed_by_server());
    // The clock starts after the client was made, when the accept may already have happened, so
    // slightly less than 800 ms can be measured.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  // Taken before the connect this time, so the handshake is part of the measured wait.
  auto start = std::chrono::steady_clock::now();
  TlsClient client(server.port());
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(server.handler.calls, 0);
}

// The handshake and the first head are the intake's, made without blocking: clients that have
// not begun the handshake, or finished it and said nothing, leave the one worker free.
TEST_F(Tls, ClientsBeforeTheirFirstHeadHoldNoWorker) {
  RunningServer server(options(1, 5), web::TimeLimits{5s, 5s, 30s});
  // The vectors keep these clients open to the end of the test; one destroyed early would no
  // longer be waiting on the server.
  std::vector<std::unique_ptr<HttpTestClient>> silent;
  for (int i = 0; i < 10; ++i) silent.push_back(std::make_unique<HttpTestClient>(server.port()));
  std::vector<std::unique_ptr<TlsClient>> quiet;
  for (int i = 0; i < 3; ++i) {
    // Each handshake has to finish while the ten silent clients are still waiting, with a single
    // worker configured.
    quiet.push_back(std::make_unique<TlsClient>(server.port(), 0, 1000ms));
    ASSERT_TRUE(quiet.back()->connected());
  }
  ASSERT_TRUE(quiet[0]->send("GET /echo HTTP/1.1\r\nHost: x"));  // and a part of a head
  TlsClient ready(server.port(), 0, 1000ms);
  ASSERT_TRUE(ready.connected());
  // A worker stuck on a waiting client could stay so for the 5 s head limit, far beyond the 1 s
  // this client waits.
  ASSERT_TRUE(ready.send("GET /echo?ready HTTP/1.1\r\n\r\n"));
  std::string r = ready.read_response();
  EXPECT_EQ(r.substr(0, 15), "HTTP/1.1 200 OK") << "not served within a second";
}

// Handshakes run on more than one thread: while a crowd of clients does nothing but shake hands,
// another client's whole request, its own handshake included, is still answered at once. (How
// long it takes depends on the whole machine; alone on this one the flood adds a few
// milliseconds to the median, tens with a single handshake thread.)
TEST_F(Tls, AFloodOfHandshakesLeavesOtherClientsServed) {
  RunningServer server(options(2, 5));
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int i = 0; i < 12; ++i)
    flood.emplace_back([&] {
      while (!stop) TlsClient shaker(server.port());
    });
  std::this_thread::sleep_for(200ms);
  std::vector<Clock::duration> took;
  for (int i = 0; i < 25; ++i) {
    const auto start = Clock::now();
    TlsClient probe(server.port(), 0, 2000ms);
    ASSERT_TRUE(probe.connected()) << "probe " << i;
    ASSERT_TRUE(probe.send("GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(probe.read_response().find("GET /echo 11"), std::string::npos) << "probe " << i;
    took.push_back(Clock::now() - start);
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  for (std::thread& t : flood) t.join();
  std::sort(took.begin(), took.end());
  RecordProperty("median_ms", std::to_string(std::chrono::duration<double, std::milli>(took[took.size() / 2]).count()));
}

TEST_F(Tls, ContextRefusesKeysThatDoNotFit) {
  Pem other = make_certificate(dir_, "other");
  // Both halves are good by themselves and only the pairing is wrong, so the error has to come
  // from comparing them.
  auto mismatched = web::TlsServer::create(config::TlsConfig{pem_.cert, other.key});
  ASSERT_FALSE(mismatched);
  EXPECT_NE(mismatched.error().find("mismatch"), std::string::npos) << mismatched.error();
  // Here and below just one half is bad, so each refusal is down to that half.
  EXPECT_FALSE(web::TlsServer::create(config::TlsConfig{"not a certificate", pem_.key}));
  EXPECT_FALSE(web::TlsServer::create(config::TlsConfig{pem_.cert, "not a key"}));
}

}  // namespace
}  // namespace vdiskd::testing
