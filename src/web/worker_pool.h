#pragma once
// A fixed number of threads, each blocking in accept on the one listening socket and serving
// the connection it got to its end before accepting the next.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "web/connection.h"
#include "web/pipeline.h"
#include "web/socket.h"

namespace vdiskd::web {

class WorkerPool {
 public:
  WorkerPool(const Socket& listener, ConnectionOptions options, const RequestHandler& handler, std::size_t workers);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();  // stops and joins

  // Keeps the pool at its size, starting a new worker for any that ends, until stop().
  void supervise();
  // Wakes every worker, whether it waits in accept or in a read, and lets them end.
  void stop();

 private:
  void work(std::size_t slot);
  void start(std::size_t slot);

  const Socket* listener_;
  ConnectionOptions options_;
  const RequestHandler* handler_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::vector<const Socket*> serving_;  // per slot: the connection being served, if any
  std::vector<std::size_t> ended_;      // slots whose worker has ended
};

}  // namespace vdiskd::web
