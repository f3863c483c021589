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
// Only then does a worker take it, with the head parsed and the bytes read. A client that
// connects and says nothing, or trickles its head or body, never holds a worker for it; nor can
// the connections waiting hold more than a bounded amount of memory.
struct IntakeBounds {
  // Connections waiting for their first head or body bytes, or for a worker.
  std::size_t connections = 4096;
  // The memory all of them hold: their buffers (a head may take up to its size limit), sessions
  // and bodies read ahead.
  std::size_t bytes = std::size_t{64} << 20;
};

class Intake {
 public:
  // The connections delivered that no worker has taken yet, and the memory they hold.
  struct Queued {
    std::size_t connections = 0;
    std::size_t bytes = 0;
  };
  // `deliver` takes each connection whose first head has arrived (and its body's first bytes, or
  // the body's deadline passed). `queued` says what of them no worker has taken yet; they count
  // against the bounds with those still waiting. Past a bound the oldest waiting connection is
  // dropped for the newest.
  Intake(const Socket& listener, const TlsServer* tls, const TimeLimits& limits, IntakeBounds bounds,
         std::function<void(Arrival)> deliver, std::function<Queued()> queued);
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;
  ~Intake();

  // The intake thread's loop, until `stopping` is set (seen within a tenth of a second).
  void run(const std::atomic<bool>& stopping);

 private:
  struct Waiting;
  void accept_some();
  void advance(std::uint64_t key, unsigned ready);
  void read_request(std::uint64_t key, Waiting& w);
  // After a whole head; false when the connection is gone from the intake (handed over or ended).
  bool begin_body(std::uint64_t key, Waiting& w);
  // True once the body has ended, its first bytes are here, or it cannot be read.
  bool read_body_ahead(Waiting& w);
  void hand_over(std::uint64_t key, Waiting& w);
  void drop(std::uint64_t key, const std::optional<SocketError>& why);
  void forget(std::uint64_t key);
  void count(Waiting& w);
  void keep_to_bound();
  void give_back_memory();
  void expire(std::chrono::steady_clock::time_point now);

  const Socket* listener_;
  const TlsServer* tls_;
  TimeLimits limits_;
  IntakeBounds bounds_;
  std::function<void(Arrival)> deliver_;
  std::function<Queued()> queued_;
  Readiness readiness_;
  bool accepting_ = false;
  std::uint64_t next_key_ = 1;                        // 0 is the listener
  std::map<std::uint64_t, std::unique_ptr<Waiting>> waiting_;  // oldest first
  // When the bodies awaited are due, in the order their heads came in (some may be gone).
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> bodies_;
  std::size_t held_ = 0;  // the memory of the waiting connections
  std::size_t peak_ = 0;  // of held_, since freed memory was last given back
};

class WorkerPool {
 public:
  // The bounds hold for the connections that wait for their first head or for a worker.
  WorkerPool(const Socket& listener, ConnectionOptions options, const RequestHandler& handler, std::size_t workers,
             IntakeBounds bounds = {});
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
  Intake::Queued queued();

  ConnectionOptions options_;
  const RequestHandler* handler_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::vector<const Socket*> serving_;  // per slot: the connection being served, if any
  std::vector<std::size_t> ended_;      // slots whose worker has ended
  std::deque<Arrival> arrivals_;        // first heads in, waiting for a worker
  std::size_t arrivals_held_ = 0;       // the memory they hold
  std::condition_variable arrived_;

  std::atomic<bool> intake_stopping_{false};
  // One intake, or under TLS a few: each runs the handshakes of the connections it accepted, so
  // that a crowd of handshakes does not keep the others' connections waiting.
  std::vector<std::unique_ptr<Intake>> intakes_;
  std::vector<std::thread> intake_threads_;
};

}  // namespace vdiskd::web
