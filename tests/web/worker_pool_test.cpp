// The listener and the fixed pool of workers: one connection per worker at a time, and a
// connection that fails inside does not cost the pool its worker.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "web/scripted_handler.h"
#include "support/http_test_client.h"

namespace vdiskd::testing {
namespace {

using namespace std::chrono_literals;

TEST(Listener, ReadsBackThePortTheSystemChose) {
  auto listener = web::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().text;
  auto port = listener->local_port();
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
  HttpTestClient client(*port);  // it listens already, before any worker runs
}

TEST(Listener, PortInUseIsABindError) {
  auto first = web::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(first);
  auto second = web::Listener::bind("127.0.0.1", *first->local_port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, web::LaunchError::Kind::bind);
  auto nowhere = web::Listener::bind("not an address", 0);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind, web::LaunchError::Kind::bind);
}

TEST(Serve, RefusesZeroWorkers) {
  auto listener = web::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  ScriptedHandler handler;
  auto served = web::serve(*listener, {0, 5, nullptr}, handler);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().text, "Can't accept on 0 threads.");
}

TEST(WorkerPool, OneWorkerServesOneConnectionAtATime) {
  RunningServer server({1, 5, nullptr});
  HttpTestClient first(server.port());
  ASSERT_TRUE(first.send("GET /echo HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(first.read_response());  // and it keeps its connection open

  HttpTestClient second(server.port(), 500ms);
  ASSERT_TRUE(second.send("GET /echo?second HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(second.read_response()) << "served while the only worker was busy";

  ASSERT_TRUE(first.send("GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(first.read_response());
  second.set_timeout(5s);
  auto r = second.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /echo?second 11");
}

TEST(WorkerPool, IdleConnectionGivesItsWorkerUpAfterTheKeepAliveTime) {
  RunningServer server({1, 1, nullptr});
  HttpTestClient idle(server.port());
  ASSERT_TRUE(idle.send("GET /echo HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(idle.read_response());

  auto start = std::chrono::steady_clock::now();
  HttpTestClient waiting(server.port());
  ASSERT_TRUE(waiting.send("GET /echo HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(waiting.read_response());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
}

TEST(WorkerPool, ThrowingHandlerEndsOnlyItsConnection) {
  RunningServer server({1, 5, nullptr});
  HttpTestClient doomed(server.port());
  ASSERT_TRUE(doomed.send("GET /throw HTTP/1.1\r\n\r\n"));
  auto answer = doomed.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_TRUE(doomed.closed_by_server());
  for (int i = 0; i < 2; ++i) {  // the same single worker goes on
    HttpTestClient next(server.port());
    ASSERT_TRUE(next.send("GET /echo HTTP/1.1\r\n\r\n"));
    auto r = next.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /echo 11");
  }
}

TEST(WorkerPool, SeveralWorkersServeInParallel) {
  RunningServer server({4, 5, nullptr});
  std::vector<std::unique_ptr<HttpTestClient>> clients;
  for (int i = 0; i < 4; ++i) {  // every one holds its connection open
    clients.push_back(std::make_unique<HttpTestClient>(server.port(), 2000ms));
    ASSERT_TRUE(clients.back()->send("GET /echo HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(clients.back()->read_response()) << "client " << i;
  }
}

TEST(WorkerPool, StopEndsOpenConnections) {
  RunningServer server({2, 30, nullptr});
  HttpTestClient silent(server.port());  // never sends its first head: no time limit applies
  HttpTestClient idle(server.port());
  ASSERT_TRUE(idle.send("GET /echo HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(idle.read_response());
  auto start = std::chrono::steady_clock::now();
  server.server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(idle.closed_by_server());
}

// Connections that have not sent a whole first head wait in the intake, not on a worker: the one
// worker serves a client that has, at once.
TEST(Intake, ConnectionsWithoutAWholeHeadHoldNoWorker) {
  RunningServer server({1, 5, nullptr}, web::TimeLimits{5s, 5s, 30s});
  struct Case {
    const char* name;
    std::string sent;
  };
  for (const Case& c : {Case{"silent", ""}, Case{"part of a head", "GET /echo HTTP/1.1\r\nHost: x"}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<HttpTestClient>> idle;
    for (int i = 0; i < 20; ++i) {
      idle.push_back(std::make_unique<HttpTestClient>(server.port()));
      ASSERT_TRUE(idle.back()->send(c.sent));
    }
    std::this_thread::sleep_for(100ms);  // all accepted before the client that comes ready
    HttpTestClient ready(server.port(), 1s);
    ASSERT_TRUE(ready.send("GET /echo?ready HTTP/1.1\r\nConnection: close\r\n\r\n"));
    auto r = ready.read_response();
    ASSERT_TRUE(r) << "not served within a second";
    EXPECT_EQ(r->body, "GET /echo?ready 11");
  }
}

// The intake holds only so many; the oldest waiting for its head makes room for the newest, and a
// client with a whole head is still served.
TEST(Intake, OldestWaitingConnectionIsDroppedAtCapacity) {
  RunningServer server({1, 5, nullptr, 3}, web::TimeLimits{5s, 5s, 30s});
  std::vector<std::unique_ptr<HttpTestClient>> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(std::make_unique<HttpTestClient>(server.port(), 1s));
    std::this_thread::sleep_for(50ms);  // accepted in this order
  }
  EXPECT_TRUE(idle[0]->closed_by_server());
  EXPECT_TRUE(idle[1]->closed_by_server());
  idle[4]->set_timeout(300ms);
  EXPECT_FALSE(idle[4]->closed_by_server());
  HttpTestClient ready(server.port(), 1s);
  ASSERT_TRUE(ready.send("GET /echo HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(ready.read_response());
}

// A client that asks for "100 Continue" gets it from the intake, which then waits for its body as
// for any other: clients that never send it hold no worker.
TEST(Intake, ClientsWaitingToContinueHoldNoWorker) {
  RunningServer server({4, 5, nullptr});
  std::vector<std::unique_ptr<HttpTestClient>> waiting;
  for (int i = 0; i < 100; ++i) {
    waiting.push_back(std::make_unique<HttpTestClient>(server.port()));
    ASSERT_TRUE(waiting.back()->send("POST /peek HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n"));
  }
  for (auto& client : waiting) ASSERT_EQ(client->read_line(), "HTTP/1.1 100 Continue");
  HttpTestClient probe(server.port(), 1s);
  ASSERT_TRUE(probe.send("GET /echo?probe HTTP/1.1\r\nConnection: close\r\n\r\n"));
  auto r = probe.read_response();
  ASSERT_TRUE(r) << "not served within a second";
  EXPECT_EQ(r->body, "GET /echo?probe 11");
}

// Bytes the intake read past the first head reach the worker's parser: the body sent with the
// head, and a second request pipelined behind it.
TEST(Intake, BytesReadWithTheFirstHeadAreNotLost) {
  RunningServer server({1, 5, nullptr});
  HttpTestClient client(server.port());
  ASSERT_TRUE(client.send("POST /read HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /echo?second HTTP/1.1\r\n\r\n"));
  auto first = client.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "hello");
  auto second = client.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "GET /echo?second 11");
}

}  // namespace
}  // namespace vdiskd::testing
