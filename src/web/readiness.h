#pragma once
// Which of many sockets can be read or written without waiting: epoll (linux_readiness.cpp) or
// WSAPoll (windows_socket.cpp). One thread uses it; each socket is watched under a key.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "web/socket.h"

namespace vdiskd::web {

class Readiness {
 public:
  enum Interest : unsigned { readable = 1, writable = 2 };
  struct Event {
    std::uint64_t key;
    // An error or hang-up counts as both, so that the next call on the socket finds it.
    unsigned ready;
  };

  Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;
  ~Readiness();

  // Starts watching, or changes what is watched for (0: nothing for now).
  void watch(NativeSocket socket, std::uint64_t key, unsigned interest);
  // Before the socket is closed or handed on.
  void forget(NativeSocket socket);
  // Waits up to `limit` for at least one; the events replace those in `out`.
  void wait(std::chrono::milliseconds limit, std::vector<Event>& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vdiskd::web
