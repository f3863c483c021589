#pragma once
// The host's sockets behind one small owner type: POSIX (posix_socket.cpp) or Winsock
// (windows_socket.cpp).
// The connection layer relies only on these calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "web/send_pace.h"

namespace vdiskd::web {

struct SocketError {
  enum class Kind {
    timeout,  // a read time limit ran out
    reset,    // the peer aborted the connection (or went away while we wrote)
    bind,     // the address or port could not be bound
    other,
  };
  Kind kind = Kind::other;
  std::string text;
  bool address_in_use = false;  // a bind refused because another socket holds the address and port
};

// The calling thread's last socket error code (errno, or Winsock's own under Winsock), cleared
// before a call whose failure is read from it; and the error such a code stands for. The TLS
// layer reads the socket through OpenSSL and learns its failures this way.
int last_socket_error_code();
void clear_socket_error();
SocketError socket_error_from_code(int code);

enum class ShutdownDirection { receive, send, both };

// A descriptor (POSIX) or a SOCKET (Winsock: pointer-sized, its INVALID_SOCKET all ones, -1 here);
// the host files convert it to their own type.
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket no_socket = -1;

// Owns one socket handle; closing it is the destructor's job alone.
class Socket {
 public:
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();

  // Resolves the address, binds with address reuse and listens with the given backlog.
  static std::expected<Socket, SocketError> listen_on(const std::string& address, std::uint16_t port,
                                                      int backlog);
  std::expected<std::uint16_t, SocketError> local_port() const;
  // Blocks until a client connects (or the socket is shut down by stop_accepting); on a
  // non-blocking listener, a timeout error when none is waiting.
  std::expected<Socket, SocketError> accept() const;
  // Wakes every thread blocked in accept; they get an error.
  void stop_accepting() const;

  // "127.0.0.1:54321" or "[::1]:54321".
  std::expected<std::string, SocketError> peer_address() const;
  // Up to out.size() bytes; 0 when the peer closed its sending side.
  std::expected<std::size_t, SocketError> receive(std::span<char> out) const;
  // All of the bytes, or an error; never raises a signal. With a pace, a send that waits past the
  // send time limit goes on waiting while the pace holds, and fails (a timeout) once it does not.
  std::expected<void, SocketError> send_all(std::span<const char> bytes, SendPace* pace = nullptr) const;
  // Whether this host's sockets send file bytes and zeros without passing them through our buffers
  // (POSIX does; Winsock here has no such call, and the two below fail).
  static bool sends_files();
  // `length` bytes of an open file from `offset` on, handed to the kernel without a copy
  // through user space; a file that ends first is an error. The pace holds as for send_all.
  std::expected<void, SocketError> send_file(std::intptr_t file, std::uint64_t offset, std::uint64_t length,
                                             SendPace* pace = nullptr) const;
  // `length` zero bytes, all sent from one shared page.
  std::expected<void, SocketError> send_zeros(std::uint64_t length, SendPace* pace = nullptr) const;
  // Absent: reads wait without limit.
  std::expected<void, SocketError> set_read_timeout(std::optional<std::chrono::milliseconds> limit) const;
  // A send that can move no byte for this long fails with a timeout. Absent: sends wait without limit.
  std::expected<void, SocketError> set_send_timeout(std::optional<std::chrono::milliseconds> limit) const;
  std::expected<void, SocketError> shutdown(ShutdownDirection direction) const;
  // Calls that would wait fail at once with a timeout instead (the intake's reads and accepts).
  std::expected<void, SocketError> set_non_blocking(bool on) const;
  // Small answers go out at once instead of waiting for the peer's acknowledgement.
  void set_no_delay() const;

  // The raw handle, for the TLS library.
  NativeSocket native() const { return handle_; }
  bool valid() const { return handle_ != no_socket; }

 private:
  explicit Socket(NativeSocket handle) : handle_(handle) {}
  NativeSocket handle_ = no_socket;
};

}  // namespace vdiskd::web
