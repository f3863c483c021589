// A service whose answers end short of their length or inside their head: the client asks again
// a few times, and either completes the copy or fails with a clear message and status 2. A
// service that accepts and says nothing fails the run after the first-byte time limit.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backup_client_harness.h"

namespace vdiskd::testing {
namespace {

constexpr std::uint64_t disk_size = 1 * MiB;

// Answers the routes a copy needs for a 1 MiB disk of one range; the first `short_answers`
// content answers stop after 1000 bytes and close; the first `cut_heads` answers of the route
// whose request line holds `cut_route` stop inside their head and close; with `silent` it
// accepts and never answers.
class ShortService {
 public:
  explicit ShortService(int short_answers, int cut_heads = 0, std::string cut_route = "", bool silent = false)
      : short_answers_(short_answers), cut_heads_(cut_heads), cut_route_(std::move(cut_route)), silent_(silent),
        content_(pattern_bytes('s', disk_size)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ShortService() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int client : held_) ::close(client);
  }
  int cut() const { return cut_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int content_requests() const { return content_requests_; }
  const std::string& content() const { return content_; }

 private:
  void serve() {
    for (;;) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      if (silent_) {
        held_.push_back(client);
        continue;
      }
      answer(client);
      ::close(client);
    }
  }
  void answer(int client) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    auto send_all = [&](const std::string& text) { ::send(client, text.data(), text.size(), MSG_NOSIGNAL); };
    if (cut_heads_ > 0 && line.find(cut_route_) != std::string::npos) {
      --cut_heads_;
      ++cut_;
      send_all("HTTP/1.1 200 OK\r\nContent-Type: appl");
      return;
    }
    auto json = [&](const std::string& body) {
      send_all("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    if (line.find("/info ") != std::string::npos) {
      json("{\"virtual_size\":" + std::to_string(disk_size) + ",\"parent_path\":null}");
    } else if (line.find("/rct ") != std::string::npos) {
      json("{\"enabled\":true,\"newer_changes\":false,\"most_recent_id\":\"id-1\"}");
    } else if (line.find("/changes ") != std::string::npos) {
      json("[{\"offset\":0,\"length\":" + std::to_string(disk_size) + "}]");
    } else if (line.find("/content ") != std::string::npos) {
      const bool cut = ++content_requests_ <= short_answers_;
      send_all("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(disk_size) + "\r\n\r\n" + (cut ? content_.substr(0, 1000) : content_));
    } else {
      send_all("HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    }
  }

  int short_answers_;
  std::atomic<int> cut_heads_;
  std::string cut_route_;
  bool silent_;
  std::atomic<int> cut_{0};
  std::vector<int> held_;
  std::string content_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> content_requests_{0};
  std::thread thread_;
};

// The newest point restores to `content`.
void expect_restores(const TempDir& dir, const TestRepository& repo, const std::string& content) {
  const nlohmann::json points = repo.points();
  ASSERT_EQ(points.size(), 1u);
  const auto out = dir / "restored.raw";
  ClientResult restored = repo.restore(points[0]["id"], out);
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_TRUE(read_file(out) == content);
}

TEST(ShortBodies, AreAskedAgainAFewTimesThenFailTheRun) {
  struct Case {
    int short_answers;
    int status;
    int requests;
  } cases[] = {{1, 0, 2}, {3, 0, 4}, {4, 2, 4}, {100, 2, 4}};
  for (const Case& c : cases) {
    TempDir dir;
    ShortService service(c.short_answers);
    TestRepository repo(dir);
    ClientResult result = repo.backup(service.url(), {"/some/disk.vhdx"});
    EXPECT_EQ(result.status, c.status) << c.short_answers << " short answers: " << result.err;
    EXPECT_EQ(service.content_requests(), c.requests) << c.short_answers << " short answers";
    if (c.status == 0) {
      expect_restores(dir, repo, service.content());
    } else {
      EXPECT_NE(result.err.find("ended short (1000 of 1048576 bytes"), std::string::npos) << result.err;
      // The failed run leaves no point.
      EXPECT_EQ(repo.points().size(), 0u);
    }
  }
}

// A connection cut inside an answer's head is tried again like a short body, on the JSON routes
// and the content route alike: three cuts are mended, a fourth on one request fails the run.
TEST(CutHeads, AreAskedAgainLikeShortBodies) {
  struct Case {
    const char* route;
    int cut_heads;
    int status;
  } cases[] = {{"/info ", 1, 0}, {"/rct ", 3, 0}, {"/changes ", 4, 2}, {"/content ", 3, 0}, {"/content ", 4, 2}};
  for (const Case& c : cases) {
    TempDir dir;
    ShortService service(0, c.cut_heads, c.route);
    TestRepository repo(dir);
    ClientResult result = repo.backup(service.url(), {"/some/disk.vhdx"});
    EXPECT_EQ(result.status, c.status) << c.cut_heads << " cut heads of " << c.route << ": " << result.err;
    EXPECT_EQ(service.cut(), c.cut_heads);
    if (c.status == 0) {
      expect_restores(dir, repo, service.content());
    } else {
      EXPECT_EQ(result.err.find("is not what the service sends"), std::string::npos) << result.err;
    }
  }
}

// A service that accepts and never answers: the run fails after the first-byte time limit,
// once, not after a retry for each attempt.
TEST(SilentService, FailsAfterTheTimeLimit) {
  TempDir dir;
  ShortService service(0, 0, "", true);
  TestRepository repo(dir);
  const auto started = std::chrono::steady_clock::now();
  ClientResult result = repo.backup(service.url(), {"/some/disk.vhdx"}, {"--timeout", "1"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find("--timeout 1"), std::string::npos) << result.err;
  EXPECT_LT(seconds, 3.5);
}

}  // namespace
}  // namespace vdiskd::testing
