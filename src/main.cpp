// Start-up, in its fixed order: settings, logger and launch block, error pages, the auth_key
// step, the routes, bind, launch line, serve. The process ends only when it is killed (on Windows
// also by a service stop) or by a fatal stop (exit status 101); a configuration error exits with 1.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/auth_key.h"
#include "api/route_table.h"
#include "api/service.h"
#include "check_disk.h"
#include "config/loader.h"
#include "config/settings.h"
#include "log/launch_block.h"
#include "log/logger.h"
#include "platform/host_disks.h"
#include "text/host_path.h"
#include "service_manager/service_manager.h"
#include "web/error_pages.h"
#include "web/pipeline.h"
#include "web/router.h"
#include "web/server.h"
#include "web/tls.h"

namespace {

using namespace vdiskd;

[[noreturn]] void launch_failed(const web::LaunchError& error) {
  struct Row {
    web::LaunchError::Kind kind;
    log::LaunchFailure failure;
  };
  static constexpr Row rows[] = {
      {web::LaunchError::Kind::bind, log::LaunchFailure::bind},
      {web::LaunchError::Kind::io, log::LaunchFailure::io},
  };
  log::LaunchFailure failure = log::LaunchFailure::unknown;
  for (const auto& row : rows)
    if (row.kind == error.kind) failure = row.failure;
  log::launch_failed(failure, error.text);
}

// The `disk_backend` setting, an extra: absent, the host's default backend.
const vdisk::DiskBackend& chosen_disks(const config::Settings& settings) {
  std::optional<std::string> name;
  if (auto value = settings.get_string("disk_backend")) {
    name = std::move(*value);
  } else if (!std::holds_alternative<config::Missing>(value.error())) {
    log::fatal_stop("disk_backend: " + config::debug_form(value.error()));
  }
  const vdisk::DiskBackend* disks = platform::disks_named(name);
  if (!disks) log::fatal_stop("disk_backend must be " + platform::disk_backend_names() + ", not \"" + *name + "\"");
  return *disks;
}

int start() {
  auto settings = config::load_settings();
  if (!settings) {
    log::init_logger(config::LogLevel::debug);
    config::print_config_error(settings.error());
    return 1;
  }
  if (log::init_logger(settings->log)) log::raise_for_launch();
  config::print_launch_block(*settings);

  web::register_error_pages();

  // Built once and read-only from here on: the request path takes no lock.
  const api::ServiceContext service{api::attach_auth_key(*settings), chosen_disks(*settings), settings->limits};

  const auto routes = api::route_table(service);
  const web::Router router(routes);
  log::print_mounting("/");
  for (const auto& route : router.mounted())
    VDISKD_LOG(log::Severity::info, log::Kind::indented, log::Origin::service,
               web::describe_route(route));

  auto listener = web::Listener::bind(settings->address, settings->port);
  if (!listener) launch_failed(listener.error());
  auto port = listener->local_port();
  if (!port) launch_failed(port.error());
  settings->port = *port;

  std::optional<web::TlsServer> tls;
  if (settings->tls) {
    auto created = web::TlsServer::create(*settings->tls);
    if (!created) launch_failed({web::LaunchError::Kind::unknown, created.error()});
    tls.emplace(std::move(*created));
  }

  log::print_launch_line(tls.has_value(), settings->address, settings->port);
  log::restore_after_launch();
  service_manager::report_running();

  const web::Pipeline pipeline(router);
  auto served = web::serve(*listener, {settings->workers, settings->keep_alive, tls ? &*tls : nullptr},
                           pipeline);
  // A pool of no threads is refused before it starts: no failure line, only the fatal stop.
  if (!served && settings->workers != 0) launch_failed(served.error());
  log::fatal_stop(served ? "the worker pool stopped" : served.error().text);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = vdiskd::text::utf8_arguments(argc, argv);
  if (args.size() == 3 && args[1] == "--check-disk") return vdiskd::check_disk(args[2]);
  return vdiskd::service_manager::run(start);
}
