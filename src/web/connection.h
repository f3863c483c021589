#pragma once
// One accepted connection on one worker, from the TLS handshake to the last response.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "web/connection_input.h"
#include "web/pipeline.h"
#include "web/socket.h"
#include "web/stream.h"
#include "web/tls.h"

namespace vdiskd::web {

// The time limits of a connection, besides the configured keep-alive time an idle connection
// waits for its next head. They bound whole messages, not single reads: a client that trickles
// a byte now and then, says nothing, or stops reading, must not hold a worker for longer.
struct TimeLimits {
  // A request head, from its first byte; the first head of a connection from the accept, the
  // TLS handshake included.
  std::chrono::milliseconds head{10'000};
  // A request body: due this long after it begins, plus its length at body_rate.
  std::chrono::milliseconds body{5'000};
  // An answer must move send_rate bytes a second, averaged over every window of this length.
  std::chrono::milliseconds send_window{30'000};
  std::uint64_t body_rate = 64 * 1024;  // bytes a second
  std::uint64_t send_rate = 16 * 1024;  // bytes a second
};

struct ConnectionOptions {
  std::optional<std::chrono::milliseconds> keep_alive;  // absent: one request per connection
  const TlsServer* tls = nullptr;
  TimeLimits limits;
};

// A connection the intake took in: its first head has arrived, with the first bytes of its body
// when it has one, or it never will (the head is late, and the worker finds so at its first
// read). What the intake read and parsed goes on as it stands: the worker never reads it again.
struct Arrival {
  std::unique_ptr<Socket> socket;  // blocking again
  std::unique_ptr<Stream> stream;  // the socket itself, or the TLS session after its handshake
  std::unique_ptr<ConnectionInput> input;  // on `stream`: what was read past the first request
  std::unique_ptr<RequestReading> first;   // its head whole, unless it came too late
  std::string peer;
  Stream::Clock::time_point accepted;
  // When the first request's body began, if the intake waited for its first bytes: its deadline
  // counts from then.
  std::optional<Stream::Clock::time_point> body_began;
  std::size_t held = 0;  // the memory it takes, as the intake counted it
};

// Reads requests one after the other, hands each to the handler, writes its response and
// decides whether another may follow. Returns when the connection has ended, shut down in both
// directions.
void handle_connection(Arrival& arrival, const ConnectionOptions& options, const RequestHandler& handler);

// The connection layer's lines for the intake, which accepts and ends connections of its own:
// "Incoming stream", a peer without a name, a failed handshake, a connection that ended before
// its first head (absent error: the peer closed it) and one whose first head is malformed, as a
// worker logs them.
void log_incoming();
void log_peer_error(const SocketError& error);
void log_tls_failure(const std::string& error, const std::string& peer);
void log_ended_before_head(const std::string& peer, const std::optional<SocketError>& error);
// A head that can never be read whole ended its connection.
void log_malformed_head(const std::string& peer, const std::string& reason);
void log_continue_failure(const std::string& peer, const SocketError& error);

}  // namespace vdiskd::web
