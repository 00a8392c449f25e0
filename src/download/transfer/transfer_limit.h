// TransferLimit: how many transfers a run keeps going at once, lowered when
// the service says it is overwhelmed and raised again slowly.
//
// Given a count, the run keeps to it. Given none, it starts from 8 and
// finds its count up to 32 (see TransferGrowth): measured on transfers
// begun at the current count, so that a change is judged by its own, and
// kept where the processors are busy already.
//
// A 429 or 503 halves the count (never below one) and ends any search for a
// higher one; each 50 transfers that end well after that raise it by one,
// up to the count it had, but never within a minute of such an answer. A
// service that is overwhelmed answers every transfer under way alike, so
// only answers to transfers begun since the last cut cut again: one burst
// of 503s halves the count once. Each change is logged.
//
// Threads: any; the transfers report, the run task reads the count before
// it starts another. The Logger outlives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/logger.h"
#include "download/transfer/transfer_growth.h"

namespace pixmora {

class TransferLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps to `transfers`.
  TransferLimit(int transfers, Logger& logger) : most_(transfers), current_(transfers), logger_(logger) {}
  // Finds its count between `start` and `most`, minding how busy
  // `processors` tells the machine is (none: by the rates alone).
  TransferLimit(int start, int most, Logger& logger, TransferGrowth::ReadProcessors processors = {})
      : most_(start), current_(start), growth_(TransferGrowth(start, most, std::move(processors))), logger_(logger) {}

  int current() const;
  // What a transfer beginning now carries to throttled().
  uint64_t era() const;
  // What a transfer beginning now carries to ended(): changes with the count.
  uint64_t generation() const;
  // The run's first transfers began (see TransferGrowth::began).
  void began(Clock::time_point now = Clock::now());
  // The service answered `status` (429 or 503) to a transfer begun in `era`.
  void throttled(int status, uint64_t era, Clock::time_point now = Clock::now());
  // A transfer begun at `generation` ended well, having received `bytes`.
  void succeeded(uint64_t generation = 0, int64_t bytes = 0, Clock::time_point now = Clock::now());

  static constexpr int kSuccessesPerStep = 50;
  static constexpr std::chrono::seconds kQuietAfterThrottle{60};

 private:
  void change(int transfers);

  int most_;  // guarded by mutex_: what the count climbs back to after a cut
  mutable std::mutex mutex_;
  int current_;                                   // guarded by mutex_
  uint64_t era_ = 0;                              // guarded by mutex_: counts the cuts
  uint64_t generation_ = 0;                       // guarded by mutex_: counts every change
  int successes_ = 0;                             // guarded by mutex_: since the last change
  std::optional<TransferGrowth> growth_;          // guarded by mutex_: while the count is sought
  std::optional<Clock::time_point> throttledAt_;  // guarded by mutex_
  Logger& logger_;
};

}  // namespace pixmora
