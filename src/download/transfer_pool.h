// TransferPool: the threads a run's transfers go on.
//
// The run task submits jobs; up to `threads` of them run at once, each on a
// thread of the pool, in the order submitted. Threads are made as jobs need
// them. A pool of one thread has none: each job runs on the caller's thread
// within submit(), since a hand-over to another thread and back for every
// file would cost more than one transfer at a time can gain. A job reports
// its result itself (the run keeps a queue for that). Owned by the run
// task; destroying the pool waits for every job submitted to end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pixmora {

class TransferPool {
 public:
  explicit TransferPool(size_t threads) : most_(threads) {}
  ~TransferPool();
  TransferPool(const TransferPool&) = delete;
  TransferPool& operator=(const TransferPool&) = delete;

  void submit(std::function<void()> job);

 private:
  void work(std::stop_token stop);

  const size_t most_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  size_t idle_ = 0;                         // guarded by mutex_: threads waiting for a job
  std::vector<std::jthread> threads_;       // run task only; last, so they end first
};

}  // namespace pixmora
