#pragma once
// The byte stream a connection speaks HTTP over: the socket itself, or a TLS session on it.
// A stream borrows its socket; the worker that accepted the socket owns it.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "web/socket.h"

namespace vdiskd::web {

// The time every deadline of the connection layer is counted in.
inline std::chrono::steady_clock::time_point clock_now() { return std::chrono::steady_clock::now(); }

class Stream {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Stream(const Socket& socket) : socket_(&socket) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  virtual ~Stream() = default;

  // Up to out.size() bytes; 0 when the peer closed the stream.
  virtual std::expected<std::size_t, SocketError> read(std::span<char> out) = 0;
  virtual std::expected<void, SocketError> write(std::span<const char> bytes) = 0;
  // Ends the session as its protocol asks (TLS sends its close alert), then both directions.
  virtual std::expected<void, SocketError> close() = 0;

  // Whether file bytes and zeros can go to the peer without passing through our buffers (not
  // under TLS, which must encrypt them). Each send moves exactly `length` bytes, or fails; a
  // file that ends first is an error.
  virtual bool sends_files() const { return false; }
  virtual std::expected<void, SocketError> send_file(std::intptr_t file, std::uint64_t offset, std::uint64_t length) {
    static_cast<void>(file), static_cast<void>(offset), static_cast<void>(length);
    return std::unexpected(SocketError{SocketError::Kind::other, "files cannot be sent on this stream"});
  }
  virtual std::expected<void, SocketError> send_zeros(std::uint64_t length) {
    static_cast<void>(length);
    return std::unexpected(SocketError{SocketError::Kind::other, "zeros cannot be sent on this stream"});
  }

  // Read time limits and one-sided shutdown act on the socket under any protocol.
  const Socket& socket() const { return *socket_; }

  // Until cleared, the reads of the stream all end by this moment, however many it takes and
  // however few bytes each brings: each read of the socket may wait only for the time left.
  // Clearing it leaves the socket's read time limit unknown; set one afterwards.
  void set_read_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  std::optional<Clock::time_point> read_deadline() const { return deadline_; }
  // Whether a deadline changed the socket's read time limit since the last call.
  bool take_read_limit_changed() { return std::exchange(limit_changed_, false); }

  // The least the writes must move (the socket's send time limit set to match); absent: no
  // bound but the send time limit of each call.
  void set_send_pace(std::optional<SendPace> pace) { pace_ = pace; }
  // A new answer: the pace counts from now.
  void start_answer() {
    if (pace_) pace_->start(clock_now());
  }

 protected:
  SendPace* send_pace() { return pace_ ? &*pace_ : nullptr; }

  // Before every read of the socket, whoever makes it.
  std::expected<void, SocketError> apply_read_deadline() const {
    if (!deadline_) return {};
    limit_changed_ = true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - clock_now());
    return socket_->set_read_timeout(std::max(left, std::chrono::milliseconds{1}));
  }

 private:
  const Socket* socket_;
  std::optional<Clock::time_point> deadline_;
  std::optional<SendPace> pace_;
  mutable bool limit_changed_ = false;
};

class PlainStream final : public Stream {
 public:
  using Stream::Stream;
  std::expected<std::size_t, SocketError> read(std::span<char> out) override {
    if (auto limited = apply_read_deadline(); !limited) return std::unexpected(limited.error());
    return socket().receive(out);
  }
  std::expected<void, SocketError> write(std::span<const char> bytes) override {
    return socket().send_all(bytes, send_pace());
  }
  std::expected<void, SocketError> close() override { return socket().shutdown(ShutdownDirection::both); }
  bool sends_files() const override { return Socket::sends_files(); }
  std::expected<void, SocketError> send_file(std::intptr_t file, std::uint64_t offset, std::uint64_t length) override {
    return socket().send_file(file, offset, length, send_pace());
  }
  std::expected<void, SocketError> send_zeros(std::uint64_t length) override {
    return socket().send_zeros(length, send_pace());
  }
};

}  // namespace vdiskd::web
