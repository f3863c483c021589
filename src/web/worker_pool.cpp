#include "web/worker_pool.h"

#include <chrono>
#include <exception>

#include "log/logger.h"

namespace vdiskd::web {

namespace {
using log::Kind;
using log::Origin;
using log::Severity;
}  // namespace

WorkerPool::WorkerPool(const Socket& listener, ConnectionOptions options, const RequestHandler& handler,
                       std::size_t workers)
    : listener_(&listener), options_(options), handler_(&handler), threads_(workers), serving_(workers) {
  std::lock_guard lock(mutex_);
  for (std::size_t slot = 0; slot < workers; ++slot) start(slot);
}

WorkerPool::~WorkerPool() {
  stop();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

void WorkerPool::start(std::size_t slot) {
  threads_[slot] = std::thread([this, slot] { work(slot); });
}

void WorkerPool::work(std::size_t slot) {
  try {
    for (;;) {
      auto accepted = listener_->accept();
      if (!accepted) {
        {
          std::lock_guard lock(mutex_);
          if (stopping_) break;
        }
        VDISKD_LOG(Severity::info, Kind::plain, Origin::connection, "Connection failed: " + accepted.error().text);
        // Out of descriptors or memory, accept fails at once again: give the system a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        serving_[slot] = &*accepted;
      }
      try {
        handle_connection(*accepted, options_, *handler_);
      } catch (const std::exception& e) {
        VDISKD_LOG(Severity::error, Kind::plain, Origin::service,
                   std::string("A connection ended by an internal error: ") + e.what());
      } catch (...) {
        VDISKD_LOG(Severity::error, Kind::plain, Origin::service, "A connection ended by an unknown internal error");
      }
      std::lock_guard lock(mutex_);
      serving_[slot] = nullptr;  // before the socket closes, so stop() never touches a reused handle
    }
  } catch (...) {
    // The worker is lost, not the service: the supervisor starts another in its slot.
  }
  std::lock_guard lock(mutex_);
  serving_[slot] = nullptr;
  ended_.push_back(slot);
  changed_.notify_all();
}

void WorkerPool::supervise() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !ended_.empty(); });
    if (stopping_) return;
    for (std::size_t slot : ended_) {
      if (threads_[slot].joinable()) threads_[slot].join();
      start(slot);
    }
    ended_.clear();
  }
}

void WorkerPool::stop() {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  listener_->stop_accepting();
  for (const Socket* s : serving_)
    if (s) (void)s->shutdown(ShutdownDirection::both);
  changed_.notify_all();
}

}  // namespace vdiskd::web
