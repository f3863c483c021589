#pragma once
// The byte stream a connection speaks HTTP over: the socket itself, or a TLS session on it.
// A stream borrows its socket; the worker that accepted the socket owns it.

#include <cstddef>
#include <expected>
#include <span>

#include "web/socket.h"

namespace vdiskd::web {

class Stream {
 public:
  explicit Stream(const Socket& socket) : socket_(&socket) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  virtual ~Stream() = default;

  // Up to out.size() bytes; 0 when the peer closed the stream.
  virtual std::expected<std::size_t, SocketError> read(std::span<char> out) = 0;
  virtual std::expected<void, SocketError> write(std::span<const char> bytes) = 0;
  // Ends the session as its protocol asks (TLS sends its close alert), then both directions.
  virtual std::expected<void, SocketError> close() = 0;

  // Read time limits and one-sided shutdown act on the socket under any protocol.
  const Socket& socket() const { return *socket_; }

 private:
  const Socket* socket_;
};

class PlainStream final : public Stream {
 public:
  using Stream::Stream;
  std::expected<std::size_t, SocketError> read(std::span<char> out) override { return socket().receive(out); }
  std::expected<void, SocketError> write(std::span<const char> bytes) override { return socket().send_all(bytes); }
  std::expected<void, SocketError> close() override { return socket().shutdown(ShutdownDirection::both); }
};

}  // namespace vdiskd::web
