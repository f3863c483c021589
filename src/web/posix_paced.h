#pragma once
// A POSIX socket's send calls share one reading of their result with the pace an answer must keep
// (posix_socket.cpp); the Linux-only sendfile call (linux_send_file.cpp) reads it the same.

#include <sys/types.h>

#include <expected>

#include "web/send_pace.h"
#include "web/socket.h"

namespace vdiskd::web {

// The outcome of a send call that moved `n` bytes (or failed, n < 0, with errno): a timeout when
// the peer reads more slowly than `pace` allows, the system's error, or on.
std::expected<void, SocketError> paced(SendPace* pace, ssize_t n);

}  // namespace vdiskd::web
