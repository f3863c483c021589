#pragma once
// The listener and the worker pool: bind, read back the port, serve until killed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "log/launch_block.h"
#include "web/connection.h"
#include "web/pipeline.h"

namespace vdiskd::web {

class TlsServer;  // web/tls.h: a server-side TLS context built from the configured PEM files

// Why listening could not start: the launch failure the log names, and the error's own text.
struct LaunchError {
  using Kind = log::LaunchFailure;
  Kind kind;
  std::string text;  // the error's own text, for the fatal message
  bool address_in_use = false;
};

class Listener {
 public:
  // Resolves the address, binds with SO_REUSEADDR and listens with a backlog of 128.
  static std::expected<Listener, LaunchError> bind(const std::string& address, std::uint16_t port);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // The port actually bound (a requested port 0 gives the system's choice).
  std::expected<std::uint16_t, LaunchError> local_port() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How long an idle connection waits for its next head: whole seconds, as the configuration counts
// it, or any length of time (the in-process tests' short ones).
struct KeepAlive {
  KeepAlive(std::uint32_t seconds) : time(std::chrono::seconds{seconds}) {}
  template <typename Rep, typename Period>
  KeepAlive(std::chrono::duration<Rep, Period> length) : time(std::chrono::duration_cast<std::chrono::milliseconds>(length)) {}
  std::chrono::milliseconds time;
};

struct ServeOptions {
  std::uint16_t workers = 1;
  std::optional<KeepAlive> keep_alive;  // absent or 0: no keep-alive
  const TlsServer* tls = nullptr;
  // Connections held by the intake for their first head, or for a worker once it has come; at
  // this many, the oldest still waiting for its head is dropped for the newest.
  std::size_t waiting = 4096;
  // And at most this much memory all together; past it, too, the oldest waiting is dropped.
  std::size_t waiting_bytes = std::size_t{64} << 20;
};

// Runs the intake and `workers` threads that serve the connections it takes in. Does not return while the
// service works; returns an error for a worker count of 0 ("Can't accept on 0 threads.") or
// when serving cannot go on.
std::expected<void, LaunchError> serve(Listener& listener, const ServeOptions& options,
                                       const RequestHandler& handler);

// The same pool, stoppable: for in-process tests and benchmarks.
class Server {
 public:
  // Tests may shorten the time limits of the connections.
  Server(Listener listener, ServeOptions options, const RequestHandler& handler, TimeLimits limits = {});
  ~Server();  // stops and joins
  std::uint16_t port() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vdiskd::web
