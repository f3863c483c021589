// What a crowd of clients that do nothing but shake hands costs another client of the TLS
// service: one whole request, its own handshake included, while 12 threads open TLS connections
// and close them as fast as they can, against its peer, the same request with nobody else about.
// Printed as the ratio and difference of their mean times; the handshakes run on the intakes, a
// few under TLS.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "config/settings.h"
#include "log/logger.h"
#include "web/response.h"
#include "web/server.h"
#include "web/tls.h"

namespace {

using namespace vdiskd;

class Hello final : public web::RequestHandler {
 public:
  web::Response handle(web::RequestHead&, web::ByteSource&) const override {
    web::Response r;
    r.body = web::Response::sized("hello");
    return r;
  }
};

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Service {
  Service() {
    log::init_logger(config::LogLevel::off);
    char folder[] = "/tmp/vdiskd-handshake-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::exit(1);
    dir = folder;
    bench::run_or_exit("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                       "-subj /CN=localhost -keyout " + dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1");
    auto made = web::TlsServer::create(config::TlsConfig{read_all(dir + "/cert.pem"), read_all(dir + "/key.pem")});
    if (!made) std::exit(1);
    tls = std::make_unique<web::TlsServer>(std::move(*made));
    auto listener = web::Listener::bind("127.0.0.1", 0);
    if (!listener) std::exit(1);
    server = std::make_unique<web::Server>(std::move(*listener), web::ServeOptions{4, 5, tls.get()}, handler);
    client = SSL_CTX_new(TLS_client_method());
  }
  ~Service() {
    server.reset();
    SSL_CTX_free(client);
    bench::run_or_exit("rm -rf " + dir);
  }

  // One TLS connection: the handshake, and with `request` one GET and its answer.
  bool connect(bool request) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    SSL* ssl = SSL_new(client);
    SSL_set_fd(ssl, fd);
    ok = ok && SSL_connect(ssl) == 1;
    if (ok && request) {
      constexpr std::string_view get = "GET / HTTP/1.1\r\nConnection: close\r\n\r\n";
      ok = SSL_write(ssl, get.data(), static_cast<int>(get.size())) > 0;
      std::string answer;
      char buffer[4096];
      for (int n; ok && (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
      ok = ok && answer.ends_with("hello");
    }
    SSL_free(ssl);
    ::close(fd);
    return ok;
  }

  std::string dir;
  Hello handler;
  std::unique_ptr<web::TlsServer> tls;
  std::unique_ptr<web::Server> server;
  SSL_CTX* client = nullptr;
};

Service& service() {
  static Service s;
  return s;
}

void probe(benchmark::State& state) {
  for (auto _ : state)
    if (!service().connect(true)) state.SkipWithError("the request failed");
}

void probe_alone(benchmark::State& state) { probe(state); }

void probe_in_a_flood(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int i = 0; i < 12; ++i)
    flood.emplace_back([&] {
      while (!stop) service().connect(false);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  probe(state);
  stop = true;
  for (std::thread& t : flood) t.join();
}

BENCHMARK(probe_alone)->Iterations(50)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(probe_in_a_flood)->Iterations(50)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::TimesReporter report(bench::TimesReporter::Key::function_name);
  benchmark::RunSpecifiedBenchmarks(&report);
  const auto alone = report.time("probe_alone"), flooded = report.time("probe_in_a_flood");
  if (alone && flooded)
    std::printf("a request in a flood of 12 handshaking clients: %.2f x alone, %.2f ms more\n", *flooded / *alone,
                *flooded - *alone);
  benchmark::Shutdown();
  return 0;
}
