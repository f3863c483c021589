#pragma once
// The service as main() assembles it, serving on a loopback port of the system's choice: the
// service's route table in the real pipeline over the host's platform, with an auth key and the
// default settings.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/handler_steps.h"
#include "api/route_table.h"
#include "config/settings.h"
#include "platform/host_disks.h"
#include "web/app_state.h"
#include "web/error_pages.h"
#include "web/pipeline.h"
#include "web/router.h"
#include "web/server.h"

namespace vdiskd::testing {

class LoopbackService {
 public:
  LoopbackService(std::string_view key, web::ServeOptions options) {
    web::register_error_pages();
    state_.add(web::AuthKey{std::string(key)});
    state_.add(api::DiskBackendRef{&platform::host_disks()});
    state_.add(config::Settings{});
    state_.freeze();
    auto listener = web::Listener::bind("127.0.0.1", 0);
    if (!listener) {
      bind_error_ = listener.error().text;
      return;
    }
    server_ = std::make_unique<web::Server>(std::move(*listener), options, pipeline_);
  }
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  // False when the loopback port could not be bound; bind_error() says why.
  bool started() const { return server_ != nullptr; }
  const std::string& bind_error() const { return bind_error_; }
  std::uint16_t port() const { return server_->port(); }

 private:
  web::AppState state_;
  web::Router router_{api::route_table()};
  web::Pipeline pipeline_{router_, state_};
  std::unique_ptr<web::Server> server_;
  std::string bind_error_;
};

}  // namespace vdiskd::testing
