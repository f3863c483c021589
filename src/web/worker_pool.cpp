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
                       std::size_t workers, std::size_t waiting)
    : options_(options),
      handler_(&handler),
      threads_(workers),
      serving_(workers),
      intake_(listener, options_.tls, options_.limits, waiting, [this](Arrival a) { deliver(std::move(a)); },
              [this] { return queued(); }) {
  std::lock_guard lock(mutex_);
  for (std::size_t slot = 0; slot < workers; ++slot) start(slot);
  intake_thread_ = std::thread([this] { intake_.run(intake_stopping_); });
}

WorkerPool::~WorkerPool() {
  stop();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  if (intake_thread_.joinable()) intake_thread_.join();
}

void WorkerPool::start(std::size_t slot) {
  threads_[slot] = std::thread([this, slot] { work(slot); });
}

void WorkerPool::deliver(Arrival arrival) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  arrivals_.push_back(std::move(arrival));
  arrived_.notify_one();
}

std::size_t WorkerPool::queued() {
  std::lock_guard lock(mutex_);
  return arrivals_.size();
}

void WorkerPool::work(std::size_t slot) {
  try {
    for (;;) {
      Arrival arrival;
      {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [this] { return stopping_ || !arrivals_.empty(); });
        if (stopping_) break;
        arrival = std::move(arrivals_.front());
        arrivals_.pop_front();
        serving_[slot] = arrival.socket.get();
      }
      try {
        handle_connection(arrival, options_, *handler_);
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
  intake_stopping_.store(true);
  for (const Socket* s : serving_)
    if (s) (void)s->shutdown(ShutdownDirection::both);
  arrivals_.clear();
  changed_.notify_all();
  arrived_.notify_all();
}

}  // namespace vdiskd::web
