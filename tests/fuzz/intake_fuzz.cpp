// libFuzzer target for the request intake: the input is what a client sends on one connection,
// served over a real loopback socket by the service's intake and a worker, through the pipeline
// into the service's route table, with the host's platform over a folder of small disks (a.vhdx,
// b.vhd, c.vhd fixed, d.vhd a child of b.vhd), named relative to the working directory. The key
// is "fuzz".
//
// Beyond not crashing: the requests the handler is given, heads and bodies, must be those that
// the connection's reader finds in the input read as one stream. The intake reads the first head
// and body bytes and the worker the rest; a hand-over that lost, repeated or reframed a byte
// shows here.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/route_table.h"
#include "api/service.h"
#include "config/settings.h"
#include "log/logger.h"
#include "platform/host_disks.h"
#include "support/temp_dir.h"
#include "support/vhd_writer.h"
#include "support/vhdx_writer.h"
#include "support/string_body.h"
#include "web/connection_input.h"
#include "web/error_pages.h"
#include "web/pipeline.h"
#include "web/router.h"
#include "web/server.h"
#include "web/socket.h"
#include "web/stream.h"

namespace {

using namespace vdiskd;

// One request as the handler got it: the head, then the body read to its end or its error.
struct Seen {
  std::string method;
  std::string target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> body_error;
  friend bool operator==(const Seen&, const Seen&) = default;
};

Seen seen_of(const web::RequestHead& head, web::ByteSource& body) {
  Seen seen{head.method, head.target, head.version, {}, {}, {}};
  for (const web::Header& h : head.headers) seen.headers.emplace_back(h.name, h.value);
  char buffer[700];
  for (;;) {
    auto got = body.read(buffer);
    if (!got) {
      seen.body_error = got.error();
      break;
    }
    if (*got == 0) break;
    seen.body.append(buffer, *got);
  }
  return seen;
}

// Records each request, then hands it on to the pipeline with its body as it was read.
class Recorder final : public web::RequestHandler {
 public:
  explicit Recorder(const web::RequestHandler& next) : next_(&next) {}
  web::Response handle(web::RequestHead& head, web::ByteSource& body) const override {
    Seen seen = seen_of(head, body);
    testing::StringBodyReader replay(seen.body, 512);
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
    }
    if (seen.body_error) {
      auto failing = testing::StringBodyReader::failing(*seen.body_error);
      return next_->handle(head, failing);
    }
    return next_->handle(head, replay);
  }
  std::vector<Seen> take() const {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  const web::RequestHandler* next_;
  mutable std::mutex mutex_;
  mutable std::vector<Seen> seen_;
};

// The input read as one stream by the connection's reader alone, on no socket: the requests it
// holds, up to the first that cannot be read whole.
class InputStream final : public web::Stream {
 public:
  InputStream(const web::Socket& none, std::string_view bytes) : Stream(none), rest_(bytes) {}
  std::expected<std::size_t, web::SocketError> read(std::span<char> out) override {
    const std::size_t n = std::min(out.size(), rest_.size());
    std::memcpy(out.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }
  std::expected<void, web::SocketError> write(std::span<const char>) override { return {}; }
  std::expected<void, web::SocketError> close() override { return {}; }

 private:
  std::string_view rest_;
};

std::vector<Seen> requests_in(std::string_view bytes) {
  const web::Socket none;
  InputStream stream(none, bytes);
  web::ConnectionInput input(stream);
  std::vector<Seen> requests;
  for (;;) {
    web::RequestReading reading;
    for (;;) {
      auto parsed = web::parse_head(input, reading.parser);
      if (!parsed) return requests;
      if (*parsed) break;
      auto got = input.fill();
      if (!got || *got == 0) return requests;
    }
    web::FramedBody body(reading, input, web::BodyRate{}, web::clock_now());
    requests.push_back(seen_of(reading.head, body));
    if (requests.back().body_error) return requests;
  }
}

// Built as main() builds the service, with a small "json" limit so that long bodies get refused too.
struct Service {
  api::ServiceContext context{"fuzz", platform::host_disks(), json_limit()};
  std::vector<web::RouteEntry> routes = api::route_table(context);
  web::Router router{routes};
  web::Pipeline pipeline{router};
  Recorder recorder{pipeline};
  std::unique_ptr<web::Server> server;
  std::uint16_t port = 0;

  static config::Limits json_limit() {
    config::Limits limits;
    limits.named.push_back({"json", 4096});
    return limits;
  }
};

Service* service = nullptr;

void make_disks(const std::filesystem::path& dir) {
  using testing::VhdWriter;
  testing::VhdxWriter vhdx(2 << 20);
  vhdx.full_block(0, std::string(1 << 20, 'a'));
  testing::VhdWriter::save_bytes(dir / "a.vhdx", vhdx.build());
  VhdWriter parent(VhdWriter::Type::dynamic, 64 << 10, 4096);
  parent.fill(0, 8192, 0x11).fill(40 << 10, 512, 0x22).save(dir / "b.vhd");
  VhdWriter(VhdWriter::Type::fixed, 16 << 10).fill(0, 1024, 0x44).save(dir / "c.vhd");
  VhdWriter child(VhdWriter::Type::differencing, 64 << 10, 4096);
  child.parent(parent.id(), {{"W2ru", ".\\b.vhd"}}).fill(4096, 512, 0x33).save(dir / "d.vhd");
}

// libFuzzer's timer signal may interrupt any of the client's calls; an interrupted connect goes
// on in the background, so it is waited for rather than tried again (which would leave the
// service a second connection to accept).
[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::abort();
}

// The client's side: everything the input holds, then the end of its sending side, then
// whatever the service answers until it closes.
void client(int fd, const std::uint8_t* data, std::size_t size) {
  for (std::size_t sent = 0; sent < size;) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::array<char, 64 * 1024> sink;
  for (;;) {
    ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
}

int connect_client() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("intake_fuzz: socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(service->port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return fd;
  if (errno != EINTR) fail("intake_fuzz: connect");
  pollfd wait{fd, POLLOUT, 0};
  while (::poll(&wait, 1, -1) < 0)
    if (errno != EINTR) fail("intake_fuzz: poll");
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    errno = error;
    fail("intake_fuzz: connect");
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const testing::TempDir dir;
  make_disks(dir.path());
  std::filesystem::current_path(dir.path());
  // The log lines are built from hostile requests too.
  log::init_logger(config::LogLevel::debug);
  web::register_error_pages();

  service = new Service;
  auto listener = web::Listener::bind("127.0.0.1", 0);
  if (!listener) fail("intake_fuzz: listen");
  service->server = std::make_unique<web::Server>(std::move(*listener), web::ServeOptions{1, 5, nullptr}, service->recorder);
  service->port = service->server->port();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The service has ended the connection when the client's reading ends, every request given to
  // the handler by then.
  client(connect_client(), data, size);
  const std::vector<Seen> served = service->recorder.take();
  const std::vector<Seen> read = requests_in(std::string_view(reinterpret_cast<const char*>(data), size));
  // The service stops early where it closes the connection (an answer that does not keep it, a
  // refused head); until then it serves what the reader finds.
  if (served.size() > read.size()) std::abort();
  for (std::size_t i = 0; i < served.size(); ++i)
    if (!(served[i] == read[i])) std::abort();
  return 0;
}
