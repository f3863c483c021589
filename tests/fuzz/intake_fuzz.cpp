// libFuzzer target for the request intake: the input is what a client sends on one connection,
// served by the connection layer over a real loopback socket through the pipeline into the
// service's route table, with the host's platform over a folder of small disks (a.vhdx, b.vhd,
// c.vhd fixed, d.vhd a child of b.vhd), named relative to the working directory. The key is "fuzz".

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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/route_table.h"
#include "api/service.h"
#include "config/settings.h"
#include "log/logger.h"
#include "platform/host_disks.h"
#include "support/temp_dir.h"
#include "support/vhd_writer.h"
#include "support/vhdx_writer.h"
#include "web/connection.h"
#include "web/error_pages.h"
#include "web/pipeline.h"
#include "web/router.h"
#include "web/socket.h"

namespace {

using namespace vdiskd;

// Built as main() builds the service, with a small "json" limit so that long bodies get refused too.
struct Service {
  api::ServiceContext context{"fuzz", platform::host_disks(), json_limit()};
  std::vector<web::RouteEntry> routes = api::route_table(context);
  web::Router router{routes};
  web::Pipeline pipeline{router};
  web::Socket listener;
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
  auto listener = web::Socket::listen_on("127.0.0.1", 0, 16);
  if (!listener) fail("intake_fuzz: listen");
  service->listener = std::move(*listener);
  auto port = service->listener.local_port();
  if (!port) fail("intake_fuzz: port");
  service->port = *port;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::thread peer(client, connect_client(), data, size);
  {
    auto accepted = service->listener.accept();
    if (!accepted) fail("intake_fuzz: accept");
    web::handle_connection(*accepted, web::ConnectionOptions{5, nullptr, {}}, service->pipeline);
  }
  peer.join();
  return 0;
}
