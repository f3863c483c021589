#pragma once
// The service as main() assembles it, serving on a loopback port of the system's choice: the
// service's route table in the real pipeline over the host's platform, with an auth key and the
// default settings. With TEST_VDISKD_BINARY set, the suites talk to that binary instead (the
// Windows build under Wine, started through TEST_VDISKD_EMULATOR), configured alike;
// TEST_VDISKD_DISK_BACKEND then names its disk_backend.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "api/route_table.h"
#include "api/service.h"
#include "config/settings.h"
#include "platform/host_disks.h"
#include "web/error_pages.h"
#include "web/pipeline.h"
#include "web/router.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "web/server.h"

namespace vdiskd::testing {

class LoopbackService {
 public:
  // Tests may shorten the connections' time limits (the binary keeps its own). With TLS in the
  // options, `pem` holds what it was made from, for the binary to load.
  LoopbackService(std::string_view key, web::ServeOptions options, web::TimeLimits limits = {},
                  std::optional<config::TlsConfig> pem = {})
      : service_{std::string(key), platform::host_disks(), config::Settings{}.limits} {
    if (const char* binary = std::getenv("TEST_VDISKD_BINARY"); binary && *binary) {
      start_binary(key, options, pem);
      return;
    }
    web::register_error_pages();
    auto listener = web::Listener::bind("127.0.0.1", 0);
    if (!listener) {
      bind_error_ = listener.error().text;
      return;
    }
    server_ = std::make_unique<web::Server>(std::move(*listener), options, pipeline_, limits);
  }
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  // False when the loopback port could not be bound; bind_error() says why.
  bool started() const { return server_ != nullptr || binary_port_ != 0; }
  const std::string& bind_error() const { return bind_error_; }
  std::uint16_t port() const { return server_ ? server_->port() : binary_port_; }

 private:
  void start_binary(std::string_view key, const web::ServeOptions& options, const std::optional<config::TlsConfig>& pem) {
    // Logs at the critical level: the launch line with the bound port, and little else.
    std::string toml = "[production]\naddress = \"127.0.0.1\"\nport = 0\nlog = \"critical\"\n";
    toml += "workers = " + std::to_string(options.workers) + "\n";
    // The configuration counts the keep-alive time in whole seconds.
    const auto keep_alive = std::chrono::duration_cast<std::chrono::seconds>(
        options.keep_alive ? options.keep_alive->time : std::chrono::milliseconds{0});
    toml += "keep_alive = " + std::to_string(keep_alive.count()) + "\n";
    toml += "auth_key = \"" + std::string(key) + "\"\n";
    if (const char* backend = std::getenv("TEST_VDISKD_DISK_BACKEND"); backend && *backend)
      toml += "disk_backend = \"" + std::string(backend) + "\"\n";
    if (options.tls && pem) {
      folder_.write("cert.pem", pem->certs_pem);
      folder_.write("key.pem", pem->key_pem);
      toml += "tls = { certs = \"cert.pem\", key = \"key.pem\" }\n";
    }
    folder_.write("vdiskd.toml", toml);
    std::vector<std::string> environment{"VDISKD_CLI_COLORS=off"};
    if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
    binary_ = std::make_unique<ChildProcess>(vdiskd_command(), folder_.path(), environment);
    std::smatch port;
    const bool launched = binary_->wait_for_line("has launched from", std::chrono::seconds(60));
    const std::string out = binary_->stdout_text();
    if (launched && std::regex_search(out, port, std::regex("has launched from https?://127\\.0\\.0\\.1:([0-9]+)")))
      binary_port_ = static_cast<std::uint16_t>(std::stoi(port[1]));
    else
      bind_error_ = "the binary did not launch: " + out + binary_->stderr_text();
  }

  api::ServiceContext service_;
  std::vector<web::RouteEntry> routes_ = api::route_table(service_);
  web::Router router_{routes_};
  web::Pipeline pipeline_{router_};
  std::unique_ptr<web::Server> server_;
  std::string bind_error_;
  TempDir folder_;
  std::unique_ptr<ChildProcess> binary_;
  std::uint16_t binary_port_ = 0;
};

}  // namespace vdiskd::testing
