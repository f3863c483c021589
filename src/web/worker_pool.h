#pragma once
// Serving connections: the intake that holds each until its first head is in, and the workers,
// a fixed number of threads, each taking a connection from the intake once its first head has
// arrived and serving it to its end before taking the next.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "web/connection.h"
#include "web/pipeline.h"
#include "web/readiness.h"
#include "web/socket.h"

namespace vdiskd::web {

// The intake: one thread that accepts every connection and holds it, at the cost of no thread of
// its own, until its first request head (the TLS handshake before it) has arrived, and with it
// the first bytes of its body that the pipeline reads before a handler may refuse the request.
// Only then does a worker take it. A client that connects and says nothing, or trickles its
// head or body, never holds a worker for it.
class Intake {
 public:
  // `deliver` takes each connection whose first head has arrived, or that ends badly in a way
  // only the head's parser can tell (a malformed or oversized head: the worker finds and logs
  // it). `queued` says how many delivered connections no worker has taken yet; they count
  // against `capacity` with those still waiting for their head.
  Intake(const Socket& listener, const TlsServer* tls, const TimeLimits& limits, std::size_t capacity,
         std::function<void(Arrival)> deliver, std::function<std::size_t()> queued);
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;
  ~Intake();

  // The intake thread's loop, until `stopping` is set (seen within a tenth of a second).
  void run(const std::atomic<bool>& stopping);

 private:
  struct Waiting;
  void accept_some();
  void advance(std::uint64_t key, unsigned ready);
  void read_head(std::uint64_t key, Waiting& w);
  void hand_over(std::uint64_t key, Waiting& w);
  void drop(std::uint64_t key, const std::optional<SocketError>& why);
  void expire(std::chrono::steady_clock::time_point now);

  const Socket* listener_;
  const TlsServer* tls_;
  TimeLimits limits_;
  std::size_t capacity_;
  std::function<void(Arrival)> deliver_;
  std::function<std::size_t()> queued_;
  Readiness readiness_;
  bool accepting_ = false;
  std::uint64_t next_key_ = 1;                        // 0 is the listener
  std::map<std::uint64_t, std::unique_ptr<Waiting>> waiting_;  // oldest first
  // When the bodies awaited are due, in the order their heads came in (some may be gone).
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> bodies_;
};

class WorkerPool {
 public:
  // At most `waiting` connections are held for their first head or for a worker.
  WorkerPool(const Socket& listener, ConnectionOptions options, const RequestHandler& handler, std::size_t workers,
             std::size_t waiting = 4096);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();  // stops and joins

  // Keeps the pool at its size, starting a new worker for any that ends, until stop().
  void supervise();
  // Wakes every worker, whether it waits for a connection or in a read, and lets them end.
  void stop();

 private:
  void work(std::size_t slot);
  void start(std::size_t slot);
  void deliver(Arrival arrival);
  std::size_t queued();

  ConnectionOptions options_;
  const RequestHandler* handler_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::vector<const Socket*> serving_;  // per slot: the connection being served, if any
  std::vector<std::size_t> ended_;      // slots whose worker has ended
  std::deque<Arrival> arrivals_;        // first heads in, waiting for a worker
  std::condition_variable arrived_;

  std::atomic<bool> intake_stopping_{false};
  Intake intake_;
  std::thread intake_thread_;
};

}  // namespace vdiskd::web
