// TransferLimit: how many transfers a run keeps going at once, lowered when
// the service says it is overwhelmed and raised again slowly.
//
// A 429 or 503 halves the count (never below one); each 50 transfers that
// end well after that raise it by one, up to the number asked for. A
// service that is overwhelmed answers every transfer under way alike, so
// only answers to transfers begun since the last cut cut again: one burst
// of 503s halves the count once. Each change is logged.
//
// Threads: any; the transfers report, the run task reads the count before
// it starts another. The Logger outlives it.
#pragma once

#include <cstdint>
#include <mutex>

#include "common/logger.h"

namespace pixmora {

class TransferLimit {
 public:
  TransferLimit(int most, Logger& logger) : most_(most), current_(most), logger_(logger) {}

  int current() const;
  // What a transfer beginning now carries to throttled().
  uint64_t era() const;
  // The service answered `status` (429 or 503) to a transfer begun in `era`.
  void throttled(int status, uint64_t era);
  // A transfer ended well.
  void succeeded();

  static constexpr int kSuccessesPerStep = 50;

 private:
  const int most_;
  mutable std::mutex mutex_;
  int current_;        // guarded by mutex_
  uint64_t era_ = 0;   // guarded by mutex_: counts the cuts
  int successes_ = 0;  // guarded by mutex_: since the last change
  Logger& logger_;
};

}  // namespace pixmora
