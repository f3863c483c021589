#include "web/server.h"

#include <thread>

#include "web/connection.h"
#include "web/socket.h"
#include "web/worker_pool.h"

namespace vdiskd::web {

namespace {
constexpr int listen_backlog = 128;

LaunchError launch_error(const SocketError& e) {
  return LaunchError{e.kind == SocketError::Kind::bind ? LaunchError::Kind::bind : LaunchError::Kind::io, e.text,
                     e.address_in_use};
}

// A keep-alive time of 0 is no keep-alive, as in the configuration, not an idle limit of 0.
ConnectionOptions connection_options(const ServeOptions& options, TimeLimits limits = {}) {
  std::optional<std::chrono::milliseconds> keep_alive;
  if (options.keep_alive && options.keep_alive->time > std::chrono::milliseconds{0}) keep_alive = options.keep_alive->time;
  return ConnectionOptions{keep_alive, options.tls, limits};
}
}  // namespace

struct Listener::Impl {
  Socket socket;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::expected<Listener, LaunchError> Listener::bind(const std::string& address, std::uint16_t port) {
  auto socket = Socket::listen_on(address, port, listen_backlog);
  if (!socket) return std::unexpected(launch_error(socket.error()));
  return Listener(std::make_unique<Impl>(Impl{std::move(*socket)}));
}

std::expected<std::uint16_t, LaunchError> Listener::local_port() const {
  auto port = impl_->socket.local_port();
  if (!port) return std::unexpected(launch_error(port.error()));
  return *port;
}

std::expected<void, LaunchError> serve(Listener& listener, const ServeOptions& options, const RequestHandler& handler) {
  if (options.workers == 0) return std::unexpected(LaunchError{LaunchError::Kind::unknown, "Can't accept on 0 threads."});
  WorkerPool pool(listener.impl().socket, connection_options(options), handler, options.workers, IntakeBounds{options.waiting, options.waiting_bytes});
  pool.supervise();  // returns only when the pool is stopped, which nothing here does
  return std::unexpected(LaunchError{LaunchError::Kind::unknown, "the worker pool stopped"});
}

struct Server::Impl {
  Listener listener;
  std::uint16_t port = 0;
  WorkerPool pool;
  std::thread supervisor;

  Impl(Listener l, const ServeOptions& options, const RequestHandler& handler, TimeLimits limits)
      : listener(std::move(l)),
        port(listener.local_port().value_or(0)),
        pool(listener.impl().socket, connection_options(options, limits), handler, options.workers, IntakeBounds{options.waiting, options.waiting_bytes}),
        supervisor([this] { pool.supervise(); }) {}
};

Server::Server(Listener listener, ServeOptions options, const RequestHandler& handler, TimeLimits limits)
    : impl_(std::make_unique<Impl>(std::move(listener), options, handler, limits)) {}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port; }

void Server::stop() {
  if (!impl_) return;
  impl_->pool.stop();
  if (impl_->supervisor.joinable()) impl_->supervisor.join();
  impl_.reset();  // joins the workers, then closes the listener
}

}  // namespace vdiskd::web
