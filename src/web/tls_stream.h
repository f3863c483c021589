#pragma once
// A server-side TLS session over an accepted socket.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "web/socket.h"
#include "web/stream.h"
#include "web/tls.h"

namespace vdiskd::web {

// A session whose handshake and first reads the intake makes on a non-blocking socket, a step at
// a time, before a worker goes on with it on the same socket made blocking again.
class TlsSession : public Stream {
 public:
  using Stream::Stream;
  enum class Wait { none, readable, writable };
  // Takes the handshake as far as the bytes at hand allow: none once it is over; the error text
  // says why it failed.
  virtual std::expected<Wait, std::string> handshake_step() = 0;
  // After a read that would have waited (a timeout error on a non-blocking socket): what for.
  virtual Wait waits_for() const = 0;
};

// A session on the socket, its handshake not begun.
std::expected<std::unique_ptr<TlsSession>, std::string> tls_session(const TlsServer& tls, const Socket& socket);

}  // namespace vdiskd::web
