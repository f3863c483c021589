#pragma once
// One accepted connection on one worker, from the TLS handshake to the last response.

#include <chrono>
#include <cstdint>
#include <optional>

#include "web/pipeline.h"
#include "web/socket.h"
#include "web/tls.h"

namespace vdiskd::web {

// The time limits of a connection, besides the configured keep-alive time of later heads. A client
// that says nothing, or stops reading, must not hold a worker for longer than these.
struct TimeLimits {
  std::chrono::milliseconds first_head{10'000};  // from the accept, TLS handshake included
  std::chrono::milliseconds body_read{5'000};    // each read of a request body
  std::chrono::milliseconds send{30'000};        // a send that moves no byte
};

struct ConnectionOptions {
  std::optional<std::uint32_t> keep_alive;  // seconds; absent: one request per connection
  const TlsServer* tls = nullptr;
  TimeLimits limits;
};

// Reads requests one after the other, hands each to the handler, writes its response and
// decides whether another may follow. Returns when the connection has ended; the socket stays
// with its owner, shut down in both directions.
void handle_connection(const Socket& socket, const ConnectionOptions& options, const RequestHandler& handler);

}  // namespace vdiskd::web
