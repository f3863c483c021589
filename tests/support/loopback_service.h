#pragma once
// The service as main() assembles it, serving on a loopback port of the system's choice: the
// service's route table in the real pipeline over the host's platform, with an auth key and the
// default settings.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/route_table.h"
#include "api/service.h"
#include "config/settings.h"
#include "platform/host_disks.h"
#include "web/error_pages.h"
#include "web/pipeline.h"
#include "web/router.h"
#include "web/server.h"

namespace vdiskd::testing {

class LoopbackService {
 public:
  // Tests may shorten the connections' time limits.
  LoopbackService(std::string_view key, web::ServeOptions options, web::TimeLimits limits = {})
      : service_{std::string(key), platform::host_disks(), config::Settings{}.limits} {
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
  bool started() const { return server_ != nullptr; }
  const std::string& bind_error() const { return bind_error_; }
  std::uint16_t port() const { return server_->port(); }

 private:
  api::ServiceContext service_;
  std::vector<web::RouteEntry> routes_ = api::route_table(service_);
  web::Router router_{routes_};
  web::Pipeline pipeline_{router_};
  std::unique_ptr<web::Server> server_;
  std::string bind_error_;
};

}  // namespace vdiskd::testing
