#include "download/report/progress_task.h"

#include <algorithm>
#include <chrono>

namespace pixmora {

using Clock = std::chrono::steady_clock;

ProgressTask::ProgressTask(StatusStream& stream, Context runCtx, const Status& running)
    : stream_(stream),
      runCtx_(std::move(runCtx)),
      counters_(running),
      thread_([this](std::stop_token stop) { loop(stop); }) {}

ProgressTask::~ProgressTask() {
  thread_.request_stop();
  {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
}

// begin() and finish() never wake the task: most files take less than a
// tick, and a wake-up per file would cost more than the file. The task
// looks in on its own every few milliseconds instead.
void ProgressTask::begin(const CounterWriter& counter) {
  std::lock_guard lock(mutex_);
  if (transfers_.empty()) {
    ++busySpells_;
    auto now = Clock::now();
    firstTick_ = now + kTick;
    // The pace counts from here, not from the last record, which may be
    // long ago when the rows before were found on disk.
    rate_.add(now, receivedLocked());
  }
  transfers_.push_back(&counter);
}

int64_t ProgressTask::finish(const CounterWriter& counter) {
  std::lock_guard lock(mutex_);
  int64_t bytes = counter.GetCount();
  std::erase(transfers_, &counter);
  heldBytes_ += bytes;
  receivedBytes_ += bytes;
  return bytes;
}

int64_t ProgressTask::receivedLocked() const {
  int64_t received = receivedBytes_;
  for (const CounterWriter* transfer : transfers_) received += transfer->GetCount();
  return received;
}

Status ProgressTask::snapshot() {
  untoldFound_ = 0;
  Status record = counters_;
  record.DownloadedBytes += heldBytes_;
  for (const CounterWriter* transfer : transfers_) record.DownloadedBytes += transfer->GetCount();
  rate_.add(Clock::now(), receivedLocked());
  if (auto rate = rate_.bytesPerSecond()) {
    record.BytesPerSecond = std::max<int64_t>(1, static_cast<int64_t>(*rate));
    record.SecondsLeft = rate_.secondsLeft(record.TotalBytes - record.DownloadedBytes);
  }
  return record;
}

Status ProgressTask::completed() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

Result<void> ProgressTask::complete(int64_t held, int64_t size) {
  std::lock_guard turn(turn_);
  Status record;
  {
    std::lock_guard lock(mutex_);
    counters_.DownloadedFiles += 1;
    counters_.DownloadedBytes += size;
    heldBytes_ -= held;
    record = snapshot();
  }
  return placeCompletion(record);
}

Result<void> ProgressTask::fail(int64_t held) {
  std::lock_guard turn(turn_);
  Status record;
  {
    std::lock_guard lock(mutex_);
    counters_.FailedFiles += 1;
    heldBytes_ -= held;
    record = snapshot();
  }
  return placeCompletion(record);
}

Result<void> ProgressTask::placeCompletion(const Status& record) {
  pending_ = stream_.post(record, pending_, runCtx_);
  if (!pending_) return std::unexpected(Context::canceledError());
  return {};
}

Result<void> ProgressTask::completeFound(int64_t size) {
  {
    std::lock_guard lock(mutex_);
    counters_.DownloadedFiles += 1;
    counters_.DownloadedBytes += size;
    ++untoldFound_;
  }
  if (Clock::now() < nextFoundRecord_) return {};
  return tellFound();
}

Result<void> ProgressTask::tellFound() {
  std::lock_guard turn(turn_);
  Status record;
  {
    std::lock_guard lock(mutex_);
    if (untoldFound_ == 0) return {};
    record = snapshot();
  }
  nextFoundRecord_ = Clock::now() + kTick;
  return placeCompletion(record);
}

Result<void> ProgressTask::settle() {
  auto ticket = std::exchange(pending_, std::nullopt);
  if (ticket && !stream_.settlePosted(*ticket, runCtx_)) return std::unexpected(Context::canceledError());
  return {};
}

void ProgressTask::loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  uint64_t ticking = 0;  // the busy spell whose ticks are counted in nextTick
  auto nextTick = Clock::now();
  auto busy = [&] { return !transfers_.empty() && busySpells_ == ticking; };
  while (!stop.stop_requested()) {
    if (!transfers_.empty() && busySpells_ != ticking) {
      ticking = busySpells_;
      nextTick = firstTick_;
    }
    auto wakeAt = transfers_.empty() ? Clock::now() + kIdlePoll : nextTick;
    changed_.wait_until(lock, stop, wakeAt, [] { return false; });
    if (stop.stop_requested()) return;
    if (!busy() || Clock::now() < nextTick) continue;

    // The turn first, the counters second, as complete() takes them.
    lock.unlock();
    std::unique_lock turn(turn_);
    lock.lock();
    if (!busy()) continue;  // the transfers ended meanwhile: nothing to tell
    Status record = snapshot();
    lock.unlock();
    auto ticket = stream_.place(record, runCtx_);
    turn.unlock();
    if (ticket) stream_.settle(*ticket, runCtx_);
    lock.lock();
    // A tick that fell due during the offer is held and fires at once;
    // any further ones are dropped.
    nextTick = std::max(nextTick + kTick, Clock::now());
  }
}

}  // namespace pixmora
