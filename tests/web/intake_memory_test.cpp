// What clients without the key can make the service hold: a chunk line that never ends, and
// thousands of heads that never end, each stay within the intake's bounds while other clients are
// served, and the memory goes back to the system once they are gone. Measured on the process's
// own resident size, so on Linux only.

#include <gtest/gtest.h>

#ifdef __linux__

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "web/scripted_handler.h"
#include "support/http_test_client.h"

namespace vdiskd::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t mib = 1024 * 1024;

// A sanitizer's shadow memory and checks scale the resident size and slow every step: under one the
// flood runs and is checked, its figures are not.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool figures_hold = false;
#else
constexpr bool figures_hold = true;
#endif
constexpr std::size_t bound = 64 * mib;  // the intake's own, by default

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

// The peak resident size starts again from the present one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// While it runs, a client with a whole request asks every 50 ms; each must be answered, within
// a few seconds even on a machine busy with other tests.
class Prober {
 public:
  explicit Prober(std::uint16_t port)
      : thread_([this, port] {
          while (!stop_) {
            HttpTestClient probe(port, 3s);
            auto r = probe.send("GET /echo?probe HTTP/1.1\r\nConnection: close\r\n\r\n") ? probe.read_response()
                                                                                          : std::nullopt;
            ++(r && r->body == "GET /echo?probe 11" ? answered_ : missed_);
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~Prober() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int answered() const { return answered_; }
  int missed() const { return missed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> missed_{0};
  std::thread thread_;
};

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes` on every socket at once, as fast as the service reads, until each has sent them
// all or the service ended it; false when that took longer than `limit`.
bool send_on_all(const std::vector<int>& fds, const std::string& bytes, std::chrono::seconds limit) {
  std::vector<std::size_t> sent(fds.size(), 0);
  std::vector<pollfd> polled;
  std::vector<std::size_t> which;
  const auto until = Clock::now() + limit;
  for (;;) {
    polled.clear();
    which.clear();
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (sent[i] < bytes.size()) {
        polled.push_back({fds[i], POLLOUT, 0});
        which.push_back(i);
      }
    if (polled.empty()) return true;
    if (Clock::now() > until) return false;
    if (::poll(polled.data(), polled.size(), 100) < 0) return false;
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if (polled[k].revents == 0) continue;
      const std::size_t i = which[k];
      ssize_t n = ::send(fds[i], bytes.data() + sent[i], bytes.size() - sent[i], MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent[i] += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) sent[i] = bytes.size();  // ended by the service
    }
  }
}

TEST(IntakeMemory, AChunkLineThatNeverEndsIsRefused) {
  RunningServer server({2, 5, nullptr});
  const std::size_t before = status_bytes("VmRSS");
  reset_peak();
  Prober prober(server.port());
  HttpTestClient client(server.port(), 10s);
  ASSERT_TRUE(client.send("POST /read HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::thread sender([&] {
    const std::string piece(1 * mib, '1');
    for (int i = 0; i < 1024; ++i)  // 1 GiB of chunk size, or until the service ends it
      if (!client.send(piece)) break;
  });
  auto r = client.read_response();
  sender.join();
  std::this_thread::sleep_for(200ms);
  prober.finish();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 400);
  EXPECT_EQ(r->body, "read failed: chunk line or trailer too long");
  EXPECT_GT(prober.answered(), 0);
  if (figures_hold) {
    EXPECT_LT(status_bytes("VmHWM"), before + bound + 32 * mib);
    EXPECT_EQ(prober.missed(), 0);
  }
}

TEST(IntakeMemory, ThousandsOfUnfinishedHeadsStayWithinTheBound) {
  constexpr std::size_t connections = 4000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 3 * connections) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 3 * connections);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_GE(files.rlim_cur, 2 * connections + 100) << "too few file descriptors for both ends";

  RunningServer server({4, 5, nullptr});
  const std::size_t before = status_bytes("VmRSS");
  reset_peak();
  Prober prober(server.port());
  std::vector<int> fds;
  for (std::size_t i = 0; i < connections; ++i) {
    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  const std::string head = "GET /echo HTTP/1.1\r\nX-Long: " + std::string(400 * 1000, 'a');
  EXPECT_TRUE(send_on_all(fds, head, 20s));
  std::this_thread::sleep_for(200ms);
  const std::size_t peak = status_bytes("VmHWM");
  for (int fd : fds) ::close(fd);
  // The intake sees them go at its next round, and gives their memory back.
  std::size_t after = status_bytes("VmRSS");
  for (auto until = Clock::now() + 5s; after > before + 32 * mib && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    after = status_bytes("VmRSS");
  }
  prober.finish();
  EXPECT_GT(prober.answered(), 0);
  if (figures_hold) {
    EXPECT_LT(peak, before + bound + 32 * mib) << "peak " << peak / mib << " MiB, before " << before / mib << " MiB";
    EXPECT_LT(after, before + 32 * mib) << "after " << after / mib << " MiB, before " << before / mib << " MiB";
    EXPECT_EQ(prober.missed(), 0);
  }
}

}  // namespace
}  // namespace vdiskd::testing

#endif
