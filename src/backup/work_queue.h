#pragma once
// A few threads that run jobs for a command (hashing, compressing and storing chunks; reading
// and checking them), with a short queue: a producer that runs ahead waits, so memory stays a
// few chunks per thread. The first failure stops the rest.

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "backup/error.h"

namespace vdiskd::backup {

class WorkQueue {
 public:
  using Job = std::function<std::expected<void, Error>()>;

  explicit WorkQueue(unsigned threads = default_threads()) : limit_(8 * threads) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~WorkQueue() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_workers_.notify_all();
    for (auto& t : threads_) t.join();
  }

  static unsigned default_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 2 : std::min(n, 16u);
  }

  // Waits while the queue is full; after a failure the job is dropped.
  void submit(Job job) {
    std::unique_lock lock(mutex_);
    wake_submitter_.wait(lock, [&] { return jobs_.size() < limit_ || failure_; });
    if (failure_) return;
    jobs_.push_back(std::move(job));
    ++outstanding_;
    wake_workers_.notify_one();
  }

  // Waits for every job; the first failure, if any.
  std::expected<void, Error> wait() {
    std::unique_lock lock(mutex_);
    wake_submitter_.wait(lock, [&] { return outstanding_ == 0; });
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

  std::optional<Error> failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_workers_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      const bool skip = failure_.has_value();
      lock.unlock();
      std::expected<void, Error> done;
      if (!skip) done = job();
      lock.lock();
      if (!done && !failure_) failure_ = done.error();
      --outstanding_;
      wake_submitter_.notify_all();
    }
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable wake_workers_, wake_submitter_;
  std::deque<Job> jobs_;
  std::size_t outstanding_ = 0;
  std::optional<Error> failure_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vdiskd::backup
