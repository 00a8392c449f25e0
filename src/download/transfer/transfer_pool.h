// The transfer room (download/transfer/): how the run's files travel. The
// pool of threads they go on (TransferPool), how many go at once and how
// that count is found and cut (TransferLimit, TransferGrowth,
// ProcessorTicks), the link's pace (TransferRate) and the bandwidth they
// share (BandwidthLimit, ThrottledWriter). Called by the run task and the
// pool's threads; includes nothing else of the engine.
//
// TransferPool: the threads a run's transfers go on.
//
// The run task submits jobs; up to `running` of them (setRunning, at most
// `threads`) run at once, each on a thread of the pool, in the order
// submitted, and the rest wait in the queue. A thread that ends a job takes
// the next one queued at once: the run task keeps a few jobs queued so that
// no thread waits for it between two files. Threads are made as jobs need
// them. A pool of one thread has none: each job runs on the caller's thread
// within submit(), since a hand-over to another thread and back for every
// file would cost more than one transfer at a time can gain. A job reports
// its result itself (the run keeps a queue for that). Owned by the run
// task; destroying the pool waits for every job submitted to end, letting
// those still queued run at once, whatever the cap.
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
  explicit TransferPool(size_t threads) : most_(threads), running_(threads) {}
  ~TransferPool();
  TransferPool(const TransferPool&) = delete;
  TransferPool& operator=(const TransferPool&) = delete;

  void submit(std::function<void()> job);
  // At most `jobs` (at least one, at most `threads`) run at once from now
  // on; jobs already running go on.
  void setRunning(size_t jobs);

 private:
  void work(std::stop_token stop);

  const size_t most_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  size_t running_;                          // guarded by mutex_: how many may run at once
  size_t busy_ = 0;                         // guarded by mutex_: threads running a job
  size_t idle_ = 0;                         // guarded by mutex_: threads waiting for a job
  std::vector<std::jthread> threads_;       // run task only; last, so they end first
};

}  // namespace pixmora
