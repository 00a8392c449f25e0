// ProgressTask: a run's "downloading" counters, and every record that tells
// them after the first: the completion record of each row, and a progress
// record every 50 ms while transfers are under way.
//
// The run task makes one once the listing is done, with the run's first
// "downloading" record. Transfers, on whatever thread they run, begin() and
// finish() their counting; the run task then complete()s their rows one at
// a time, in the order they end. Each completion record is posted, not
// waited for: a consumer that keeps up takes one per file, and one that
// falls behind finds the newest figures, never a queue of older ones. A
// hand-over to the consumer and back for every small file would cost more
// than the file. A record's bytes are those of the rows
// completed, plus those of the transfers under way or finished and not yet
// completed, so that the figures never step back while rows complete in any
// order. Records are snapshots placed on the stream in the order they were
// taken: a progress record never shows less than the completion record
// before it (short of a transfer starting its file again).
//
// Rows found whole on disk are counted without a completion record each:
// they are told with the next record, or at most every tick on their own,
// so that a run over an account already exported costs no hand-over per
// file.
//
// Each record after the first carries the pace of the bytes received so
// far in this run (TransferRate): rows found on disk count towards the
// record's bytes but were never received.
//
// Ticks do not pile up: while an offer waits, at most one further tick is
// held. Keeping one thread for the run, not one per file, keeps small files
// cheap. With one transfer at a time, the first tick of a transfer falls
// 50 ms after it began, and none once it has finished.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "download/hashing/counting_writer.h"
#include "download/report/status.h"
#include "download/transfer/transfer_rate.h"

namespace pixmora {

class ProgressTask {
 public:
  ProgressTask(StatusStream& stream, Context runCtx, const Status& running);
  ~ProgressTask();
  ProgressTask(const ProgressTask&) = delete;
  ProgressTask& operator=(const ProgressTask&) = delete;

  // A transfer's bytes count from now on; `counter` must stay alive until
  // finish(). Any thread.
  void begin(const CounterWriter& counter);
  // The transfer is over: its bytes so far stay counted, held for its row's
  // completion, and are returned for complete(). Any thread.
  int64_t finish(const CounterWriter& counter);

  // The run task only. Counts one more row done, `size` bytes in place of
  // the `held` bytes finish() gave for it, and posts the completion record
  // without waiting for the consumer: while the consumer has not taken it,
  // the next completion record replaces it. The cancellation error when the
  // run was stopped first.
  Result<void> complete(int64_t held, int64_t size);
  // The run task only. Counts one more row that could not be exported,
  // apart from the rows done, letting go of the `held` bytes finish() gave
  // for it; posts the record as complete() does.
  Result<void> fail(int64_t held);
  // The run task only. Counts one more row found whole on disk, `size`
  // bytes, and places a record only when none was placed for a tick.
  Result<void> completeFound(int64_t size);
  // The run task only. Places a record when rows were found since the
  // last one, so that the records end with the run's figures.
  Result<void> tellFound();
  // Waits for the completion record posted last to be taken.
  Result<void> settle();
  // The rows completed so far, as a record (the first record before any):
  // once every transfer has been completed, the run's figures at its end.
  Status completed() const;

 private:
  void loop(std::stop_token stop);
  Status snapshot();                                   // with mutex_ held
  Result<void> placeCompletion(const Status& record);  // with turn_ held
  int64_t receivedLocked() const;

  StatusStream& stream_;
  Context runCtx_;
  std::optional<uint64_t> pending_;  // run task only: the ticket of the record it posted last
  // Run task only: when rows found on disk may next be told on their own.
  std::chrono::steady_clock::time_point nextFoundRecord_;
  // Held while a record is made and placed, so that records reach the
  // stream in the order their snapshots were taken.
  std::mutex turn_;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  Status counters_;                              // guarded by mutex_, written by the run task only: the rows completed
  int64_t heldBytes_ = 0;                        // guarded by mutex_: finished, not yet completed
  int64_t receivedBytes_ = 0;                    // guarded by mutex_: by the transfers finished so far
  int64_t untoldFound_ = 0;                      // guarded by mutex_: found on disk since the last record
  TransferRate rate_;                            // guarded by mutex_
  std::vector<const CounterWriter*> transfers_;  // guarded by mutex_: under way
  uint64_t busySpells_ = 0;                      // guarded by mutex_: counts the times transfers_ stopped being empty
  std::chrono::steady_clock::time_point firstTick_;  // guarded by mutex_
  // How often an idle task looks for transfers that need ticks.
  static constexpr std::chrono::milliseconds kIdlePoll{10};
  static constexpr std::chrono::milliseconds kTick{50};
  std::jthread thread_;  // last member: starts after the rest exists
};

}  // namespace pixmora
