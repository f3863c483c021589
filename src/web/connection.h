#pragma once
// One accepted connection on one worker, from the TLS handshake to the last response.

#include <cstdint>
#include <optional>

#include "web/request_handler.h"
#include "web/socket.h"
#include "web/tls.h"

namespace vdiskd::web {

struct ConnectionOptions {
  std::optional<std::uint32_t> keep_alive;  // seconds; absent: one request per connection
  const TlsServer* tls = nullptr;
};

// Reads requests one after the other, hands each to the handler, writes its response and
// decides whether another may follow. Returns when the connection has ended; the socket stays
// with its owner, shut down in both directions.
void handle_connection(const Socket& socket, const ConnectionOptions& options, const RequestHandler& handler);

}  // namespace vdiskd::web
