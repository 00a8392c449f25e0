// FlushAhead: while large files arrive, keeps their file system flushing,
// one flush after another, so that the disk, and any cache beneath it (a
// virtual disk's host, a drive's own), writes the bytes as they come
// instead of all at once when each file is flushed at its end. Write-behind
// hands the bytes to the disk; only a flush makes a write cache let go of
// them.
//
// A flush starts once `kBytes` have been set on their way since the last
// began, and never while one runs; each is only a head start, so its
// outcome is dropped (each file's own flush decides). sent() is called by
// the transfers' threads, the flushes run on a thread of their own, made
// at the first. Destroying it waits for the flush under way. The flush
// must outlive it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/error.h"

namespace pixmora {

class FlushAhead {
 public:
  // Enough bytes for a flush to be worth its journal commit and the
  // cache's flush, even on a spinning disk; little beside a large export.
  static constexpr int64_t kBytes = 32 << 20;

  explicit FlushAhead(std::function<Result<void>()> flush) : flush_(std::move(flush)) {}
  ~FlushAhead();
  FlushAhead(const FlushAhead&) = delete;
  FlushAhead& operator=(const FlushAhead&) = delete;

  // `bytes` more were set on their way to the disk.
  void sent(int64_t bytes);

 private:
  void work(const std::stop_token& stop);

  const std::function<Result<void>()> flush_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  int64_t unflushed_ = 0;  // guarded by mutex_: sent since the last flush began
  bool flushing_ = false;  // guarded by mutex_
  std::jthread thread_;    // last, so that it ends first
};

}  // namespace pixmora
