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

// Runs the handshake on the calling thread, under the read deadline given, which the stream keeps
// (Stream::set_read_deadline); the error text says why it failed.
std::expected<std::unique_ptr<Stream>, std::string> tls_accept(const TlsServer& tls, const Socket& socket,
                                                               std::optional<Stream::Clock::time_point> deadline);

}  // namespace vdiskd::web
