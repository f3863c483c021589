// Start-up, in its fixed order: settings, logger and launch block, error pages, the auth_key
// step, the routes, bind, launch line, serve. The process ends only when it is killed (on Windows
// also by a service stop) or by a fatal stop (exit status 101); a configuration error exits with 1.
// A command line with an option asks for something else instead (command_line.h).

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "api/route_table.h"
#include "api/service.h"
#include "command_line.h"
#include "disk_roots_setting.h"
#include "dll_search.h"
#include "config/loader.h"
#include "config/settings.h"
#include "log/launch_block.h"
#include "log/logger.h"
#include "log/sink.h"
#include "platform/host_disks.h"
#include "service_manager/service_manager.h"
#include "text/host_path.h"
#include "web/error_pages.h"
#include "web/pipeline.h"
#include "web/router.h"
#include "web/server.h"
#include "web/tls.h"

namespace {

using namespace vdiskd;

[[noreturn]] void launch_failed(const web::LaunchError& error) { log::launch_failed(error.kind, error.text); }

// The `disk_backend` setting, an extra: absent, the host's default backend; confined to the roots.
std::shared_ptr<const vdisk::DiskBackend> chosen_disks(const config::Settings& settings, const vdisk::DiskRoots& roots) {
  std::optional<std::string> name;
  if (auto value = settings.get_string("disk_backend")) {
    name = std::move(*value);
  } else if (!std::holds_alternative<config::Missing>(value.error())) {
    log::fatal_stop("disk_backend: " + config::debug_form(value.error()));
  }
  auto disks = platform::confined_disks(name, roots);
  if (!disks) log::fatal_stop("disk_backend must be " + platform::disk_backend_names() + ", not \"" + *name + "\"");
  // The service starts all the same: its answers say what is wrong, request by request.
  if (auto problem = platform::unavailable(*platform::disks_named(name)))
    VDISKD_LOG(log::Severity::error, log::Kind::plain, log::Origin::service,
               *problem + ": every disk request will answer 500 until it is there and the service is restarted");
  return disks;
}

// A request for a disk outside the roots: its warning, under the request's line.
void warn_of_refused_path(const std::string& line) {
  VDISKD_LOG(log::Severity::warning, log::Kind::indented, log::Origin::service, line);
}

// The `log_file` setting, an extra: the log's lines are appended to that file as well, without
// colour; a relative path is taken from the configuration file's folder.
void open_log_file(const config::Settings& settings) {
  auto value = settings.get_string("log_file");
  if (!value) {
    if (std::holds_alternative<config::Missing>(value.error())) return;
    log::fatal_stop("log_file: " + config::debug_form(value.error()));
  }
  std::filesystem::path path = text::host_path(*value);
  if (path.is_relative() && settings.root_dir) path = *settings.root_dir / path;
  auto sink = log::file_sink(path);
  if (!sink) log::fatal_stop("log_file: " + sink.error());
  log::add_sink(std::move(*sink));
}

// As a service, a restart can come while connections of the stopped process still hold the port
// (Winsock's exclusive use refuses the bind until they are gone): start-up tries again for a while,
// logging every try. A console start fails at once.
std::expected<web::Listener, web::LaunchError> bind_listener(const config::Settings& settings) {
  constexpr auto pause = std::chrono::seconds{2};
  const auto give_up = std::chrono::steady_clock::now() + service_manager::bind_retry_window();
  for (;;) {
    auto listener = web::Listener::bind(settings.address, settings.port);
    if (listener || !listener.error().address_in_use || std::chrono::steady_clock::now() + pause > give_up)
      return listener;
    VDISKD_LOG(log::Severity::warning, log::Kind::plain, log::Origin::service,
               settings.address + ":" + std::to_string(settings.port) + " is in use (" + listener.error().text +
                   "); trying again in 2 s");
    service_manager::report_starting(pause * 3);
    std::this_thread::sleep_for(pause);
  }
}

int start() {
  auto settings = config::load_settings({service_manager::configuration_folder()});
  if (!settings) {
    log::init_logger(config::LogLevel::debug, config::color_switch());
    config::print_config_error(settings.error());
    return 1;
  }
  auto roots = disk_roots_setting(*settings, warn_of_refused_path);
  if (!roots) {
    log::init_logger(config::LogLevel::debug, config::color_switch());
    config::print_config_error(roots.error());
    return 1;
  }
  open_log_file(*settings);
  if (log::init_logger(settings->log, config::color_switch())) log::raise_for_launch();
  config::print_launch_block(*settings);

  web::register_error_pages();

  // Built once and read-only from here on: the request path takes no lock.
  const auto disks = chosen_disks(*settings, *roots);
  const api::ServiceContext service{api::attach_auth_key(*settings), *disks, settings->limits};

  const auto routes = api::route_table(service);
  const web::Router router(routes);
  log::print_mounting("/");
  for (const auto& route : router.mounted())
    VDISKD_LOG(log::Severity::info, log::Kind::indented, log::Origin::service,
               web::describe_route(route));

  auto listener = bind_listener(*settings);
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
  // DLLs loaded from here on come from the system folder, never from the executable's folder.
  vdiskd::restrict_dll_search();
  // Before anything else reaches OpenSSL: it is to read no configuration file of its own.
  vdiskd::web::init_tls_library();
  const auto command = vdiskd::read_command_line(argc, argv);
  if (command.action != vdiskd::CommandLine::Action::start) return vdiskd::run_command_line(command);
  return vdiskd::service_manager::run(start, command.service);
}
