// ProgressTask: reports a transfer's bytes every 50 ms while it lasts.
//
// One per run, owned by the run task, serving each transfer in turn: begin()
// arms it for a transfer, end() disarms it and returns only once any record
// it was offering has been taken or given up, so no progress record of a
// file follows that file's completion record. Ticks do not pile up: while an
// offer waits, at most one further tick is held. Keeping one thread for the
// run, not one per file, keeps small files cheap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/context.h"
#include "download/counting_writer.h"
#include "download/status.h"

namespace pixmora {

class ProgressTask {
 public:
  ProgressTask(StatusStream& stream, Context runCtx);
  ~ProgressTask();
  ProgressTask(const ProgressTask&) = delete;
  ProgressTask& operator=(const ProgressTask&) = delete;

  // Reports `progress` with DownloadedBytes = startBytes + counter's count.
  // `counter` must stay alive until end().
  void begin(const Status& progress, const CounterWriter& counter);
  void end();

 private:
  void loop(std::stop_token stop);

  StatusStream& stream_;
  Context runCtx_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool armed_ = false;                       // guarded by mutex_
  bool offering_ = false;                    // guarded by mutex_
  uint64_t transfer_ = 0;                    // guarded by mutex_: counts begin() calls
  Status progress_;                          // guarded by mutex_
  int64_t startBytes_ = 0;                   // guarded by mutex_
  const CounterWriter* counter_ = nullptr;   // guarded by mutex_
  std::chrono::steady_clock::time_point firstTick_;  // guarded by mutex_
  // How often an idle task looks for a transfer that needs ticks.
  static constexpr std::chrono::milliseconds kIdlePoll{10};
  std::jthread thread_;                      // last member: starts after the rest exists
};

}  // namespace pixmora
