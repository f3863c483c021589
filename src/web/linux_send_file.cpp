#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>

#include "web/posix_paced.h"
#include "web/socket.h"

namespace vdiskd::web {

std::expected<void, SocketError> Socket::send_file(std::intptr_t file, std::uint64_t offset, std::uint64_t length,
                                                  SendPace* pace) const {
  // One call moves at most this much, on every kernel.
  constexpr std::uint64_t most_per_call = 0x7fff'f000;
  off_t position = static_cast<off_t>(offset);
  while (length > 0) {
    ssize_t n = ::sendfile(handle_, static_cast<int>(file), &position, static_cast<std::size_t>(std::min(length, most_per_call)));
    if (n < 0 && errno == EINTR) continue;
    if (auto go_on = paced(pace, n); !go_on) return go_on;
    if (n < 0) continue;
    if (n == 0) return std::unexpected(SocketError{SocketError::Kind::other, "the file ended before its bytes were sent"});
    length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace vdiskd::web
