#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <vector>

#include "web/readiness.h"

namespace vdiskd::web {

struct Readiness::Impl {
  int epoll = -1;
  std::unordered_set<int> watched;
  std::vector<epoll_event> events = std::vector<epoll_event>(256);
};

Readiness::Readiness() : impl_(std::make_unique<Impl>()) { impl_->epoll = ::epoll_create1(EPOLL_CLOEXEC); }

Readiness::~Readiness() {
  if (impl_->epoll >= 0) ::close(impl_->epoll);
}

void Readiness::watch(NativeSocket socket, std::uint64_t key, unsigned interest) {
  epoll_event event{};
  event.events = (interest & readable ? EPOLLIN : 0u) | (interest & writable ? EPOLLOUT : 0u) | EPOLLRDHUP;
  event.data.u64 = key;
  const bool known = impl_->watched.contains(socket);
  if (::epoll_ctl(impl_->epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event) == 0 && !known)
    impl_->watched.insert(socket);
}

void Readiness::forget(NativeSocket socket) {
  if (impl_->watched.erase(socket) == 1) ::epoll_ctl(impl_->epoll, EPOLL_CTL_DEL, socket, nullptr);
}

void Readiness::wait(std::chrono::milliseconds limit, std::vector<Event>& out) {
  out.clear();
  int n = ::epoll_wait(impl_->epoll, impl_->events.data(), static_cast<int>(impl_->events.size()),
                       static_cast<int>(std::max<long long>(limit.count(), 0)));
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = impl_->events[static_cast<std::size_t>(i)];
    unsigned ready = 0;
    if (e.events & (EPOLLIN | EPOLLRDHUP)) ready |= readable;
    if (e.events & EPOLLOUT) ready |= writable;
    if (e.events & (EPOLLERR | EPOLLHUP)) ready |= readable | writable;
    out.push_back(Event{e.data.u64, ready});
  }
}

}  // namespace vdiskd::web
