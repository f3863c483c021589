// WSAPoll over every watched socket: a few thousand at most, each looked at once per wait.

#include <winsock2.h>

#include <algorithm>
#include <unordered_map>

#include "web/readiness.h"

namespace vdiskd::web {

// Keeps the watched sockets in parallel arrays, so that one WSAPoll call takes them as they lie
// and place i in both arrays is the same socket. The map finds that place for a change or a
// removal, and all three must change together. A wait turns what the poll wrote into the array
// into events that carry the caller's key, not the place, so later removals do not upset them.
struct Readiness::Impl {
  std::vector<WSAPOLLFD> fds;
  std::vector<std::uint64_t> keys;
  std::unordered_map<NativeSocket, std::size_t> index;  // socket -> its place in fds
};

Readiness::Readiness() : impl_(std::make_unique<Impl>()) {}
Readiness::~Readiness() = default;

void Readiness::watch(NativeSocket socket, std::uint64_t key, unsigned interest) {
  SHORT events = static_cast<SHORT>((interest & readable ? POLLRDNORM : 0) | (interest & writable ? POLLWRNORM : 0));
  auto found = impl_->index.find(socket);
  if (found == impl_->index.end()) {
    impl_->index.emplace(socket, impl_->fds.size());
    impl_->fds.push_back(WSAPOLLFD{static_cast<SOCKET>(socket), events, 0});
    impl_->keys.push_back(key);
    return;
  }
  impl_->fds[found->second].events = events;
  impl_->keys[found->second] = key;
}

void Readiness::forget(NativeSocket socket) {
  auto found = impl_->index.find(socket);
  if (found == impl_->index.end()) return;
  const std::size_t at = found->second;
  const std::size_t last = impl_->fds.size() - 1;
  impl_->index.erase(found);
  // The last entry fills the gap: with three sockets, forgetting place 0 moves place 2 there. For
  // the last one itself this is skipped, as the index write would bring the erased socket back.
  if (at != last) {
    impl_->fds[at] = impl_->fds[last];
    impl_->keys[at] = impl_->keys[last];
    impl_->index[static_cast<NativeSocket>(impl_->fds[at].fd)] = at;
  }
  impl_->fds.pop_back();
  impl_->keys.pop_back();
}

void Readiness::wait(std::chrono::milliseconds limit, std::vector<Event>& out) {
  out.clear();
  // A negative limit becomes 0, a mere look; WSAPoll would take it as no limit.
  const INT timeout = static_cast<INT>(std::clamp<long long>(limit.count(), 0, 0x7fffffff));
  // WSAPoll takes no empty set: an idle wait is a sleep.
  bool any = std::any_of(impl_->fds.begin(), impl_->fds.end(), [](const WSAPOLLFD& f) { return f.events != 0; });
  if (!any) {
    ::Sleep(static_cast<DWORD>(timeout));
    return;
  }
  int n = ::WSAPoll(impl_->fds.data(), static_cast<ULONG>(impl_->fds.size()), timeout);
  // Time run out (0) and failure (negative) both leave the list empty.
  if (n <= 0) return;
  for (std::size_t i = 0; i < impl_->fds.size(); ++i) {
    const SHORT got = impl_->fds[i].revents;
    if (got == 0) continue;
    unsigned ready = 0;
    if (got & POLLRDNORM) ready |= readable;
    if (got & POLLWRNORM) ready |= writable;
    // Reported as both, so that a caller waiting for either direction wakes.
    if (got & (POLLERR | POLLHUP | POLLNVAL)) ready |= readable | writable;
    out.push_back(Event{impl_->keys[i], ready});
  }
}

}  // namespace vdiskd::web
