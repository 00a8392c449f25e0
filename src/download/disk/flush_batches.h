// FlushBatches: files written under a temporary name wait here until one
// flush of their file system has put a whole batch of them on disk, then go
// on (to take their final names). One flush for many files costs little more
// than one for a single file, and nobody waits for it but the files.
//
// What is added while a flush runs makes the next batch, so batches grow as
// flushes slow down; and flushes start at most once every `gap` while more
// files keep coming, so that a fast disk is not flushed for every few
// files. The jobs run on the batches' own thread, made at the first add(),
// in the order added; add() and hurry() are called by one thread (the run
// task). Destroying it waits for every job added. The flush and what the
// jobs use must outlive it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/error.h"

namespace pixmora {

class FlushBatches {
 public:
  using Job = std::function<void(const Result<void>& flushed)>;

  FlushBatches(std::function<Result<void>()> flush, std::chrono::milliseconds gap)
      : flush_(std::move(flush)), gap_(gap) {}
  ~FlushBatches();
  FlushBatches(const FlushBatches&) = delete;
  FlushBatches& operator=(const FlushBatches&) = delete;

  // Runs `job` with the outcome of a flush that begins after this call.
  void add(Job job);
  // No more files are coming for now: the jobs waiting are flushed for at
  // once, without waiting for the gap to pass.
  void hurry();

 private:
  void work(std::stop_token stop);

  const std::function<Result<void>()> flush_;
  const std::chrono::milliseconds gap_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Job> jobs_;  // guarded by mutex_
  bool hurry_ = false;     // guarded by mutex_
  std::jthread thread_;    // last, so that it ends first
};

}  // namespace pixmora
