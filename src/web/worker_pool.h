#pragma once
// A fixed number of threads, each taking a connection from the intake once its first head has
// arrived and serving it to its end before taking the next.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "web/connection.h"
#include "web/intake.h"
#include "web/pipeline.h"
#include "web/socket.h"

namespace vdiskd::web {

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
