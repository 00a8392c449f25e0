#include "download/status.h"

#include <thread>

namespace pixmora {

nlohmann::ordered_json Status::toJson() const {
  nlohmann::ordered_json json;
  json["stage"] = Stage;
  json["error"] = Error;
  json["downloadedFiles"] = DownloadedFiles;
  json["totalFiles"] = TotalFiles;
  json["downloadedBytes"] = DownloadedBytes;
  json["totalBytes"] = TotalBytes;
  return json;
}

std::string Status::describe() const {
  return "{" + Stage + " " + Error + " " + std::to_string(DownloadedFiles) + " " +
         std::to_string(TotalFiles) + " " + std::to_string(DownloadedBytes) + " " +
         std::to_string(TotalBytes) + "}";
}

namespace {

// A few microseconds of polling before a side goes to sleep: long enough
// for a busy peer on the other core, short enough to cost nothing when
// the machine has no core to spare.
constexpr int kSpins = 200;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

bool StatusStream::offer(const Status& record, const Context& ctx) {
  // Wake this offer when the context ends, wherever it waits.
  auto wake = ctx.onCancel([this] {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  // One record on offer at a time: a second producer waits its turn.
  changed_.wait(lock, [&] { return !slot_ || closed_ || ctx.done(); });
  if (closed_ || ctx.done()) return false;
  slot_ = record;
  uint64_t ticket = offered_.load(std::memory_order_relaxed) + 1;
  offered_.store(ticket, std::memory_order_release);
  changed_.notify_all();
  lock.unlock();
  for (int i = 0; i < kSpins; ++i) {
    if (taken_.load(std::memory_order_acquire) >= ticket) return true;
    relax();
  }
  lock.lock();
  changed_.wait(lock, [&] { return taken_ >= ticket || ctx.done(); });
  if (taken_ >= ticket) return true;
  // Withdrawn: the consumer never sees it, and the ticket counts as ended
  // so that later offers' tickets still line up with what is taken.
  slot_.reset();
  taken_.store(ticket, std::memory_order_release);
  changed_.notify_all();
  return false;
}

std::optional<Status> StatusStream::take() {
  for (int i = 0; i < kSpins; ++i) {
    if (offered_.load(std::memory_order_acquire) > taken_.load(std::memory_order_relaxed)) break;
    relax();
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return slot_ || closed_; });
  if (!slot_) return std::nullopt;
  Status record = std::move(*slot_);
  slot_.reset();
  taken_.fetch_add(1, std::memory_order_release);
  changed_.notify_all();
  return record;
}

void StatusStream::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace pixmora
