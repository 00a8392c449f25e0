#include "download/report/status.h"

#include <chrono>
#include <thread>

namespace pixmora {

std::string_view stageName(RunStage stage) {
  switch (stage) {
    case RunStage::Preparing:
      return "preparing";
    case RunStage::Downloading:
      return "downloading";
    case RunStage::Finished:
      return "finished";
    case RunStage::Failed:
      return "failed";
    case RunStage::Stopped:
      return "stopped";
  }
  // Only a value cast from outside the five stages gets here.
  return "unknown";
}

std::string Status::describe() const {
  return "{" + std::string(stageName(Stage)) + " " + Error + " " + std::to_string(DownloadedFiles) + " " +
         std::to_string(TotalFiles) + " " + std::to_string(DownloadedBytes) + " " + std::to_string(TotalBytes) + "}";
}

namespace {

using Clock = std::chrono::steady_clock;

// A side that found its peer quick last time (a listing offers a record
// every few microseconds) polls for up to kHotWait before it sleeps, since
// a wake-up costs far more than that; a side whose peer was slow (a record
// per file, or every 50 ms during a transfer) polls only briefly, so that
// it does not take the core from the work it waits for. Polling yields now
// and then so that other runnable threads (the service, the next page's
// fetch) get the core.
constexpr auto kHotWait = std::chrono::microseconds(20);
constexpr int kColdSpins = 32;
constexpr int kSpinsPerYield = 256;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

template <typename Ready>
void StatusStream::waitUntil(Ready ready, const Context* ctx, std::atomic<bool>& hot) {
  if (ready()) return;
  auto start = Clock::now();
  if (hot.load(std::memory_order_relaxed)) {
    for (int i = 1;; ++i) {
      if (ready()) return;
      relax();
      if (i % kSpinsPerYield == 0) {
        if (Clock::now() - start > kHotWait) break;
        std::this_thread::yield();
      }
    }
  } else {
    for (int i = 0; i < kColdSpins; ++i) {
      if (ready()) {
        hot.store(true, std::memory_order_relaxed);
        return;
      }
      relax();
    }
  }
  Context::Registration wake;
  if (ctx != nullptr) {
    wake = ctx->onCancel([this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex_);
    // Counted before `ready` is checked again under the lock; a side that
    // changes the state checks the count after its change (both
    // sequentially consistent), so either this check sees the change or
    // that side sees this sleeper and takes the lock to wake it.
    sleepers_.fetch_add(1);
    changed_.wait(lock, ready);
    sleepers_.fetch_sub(1);
  }
  hot.store(Clock::now() - start <= kHotWait, std::memory_order_relaxed);
}

void StatusStream::wakeSleepers() {
  if (sleepers_.load() == 0) return;
  // Taking the lock orders this wake after a sleeper's last check.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

bool StatusStream::offer(const Status& record, const Context& ctx) {
  auto ticket = place(record, ctx);
  return ticket && settle(*ticket, ctx);
}

std::optional<uint64_t> StatusStream::place(const Status& record, const Context& ctx) {
  if (!waitForTurn(ctx)) return std::nullopt;
  return putOnOffer(record, false);
}

bool StatusStream::waitForTurn(const Context& ctx) {
  // One record on offer at a time: a second producer waits its turn.
  bool turn = false;
  waitUntil(
      [&] {
        if (closed_.load() || ctx.done()) return true;
        turn = !offering_.exchange(true);
        return turn;
      },
      &ctx, producerHot_);
  return turn;
}

uint64_t StatusStream::putOnOffer(const Status& record, bool posted) {
  record_ = record;
  uint64_t ticket = ++lastTicket_;
  posted_.store(posted ? ticket : 0);
  slot_.store(ticket);
  wakeSleepers();
  return ticket;
}

void StatusStream::endTurn() {
  posted_.store(0);
  offering_.store(false);
  wakeSleepers();
}

bool StatusStream::takenOrWithdrawn(uint64_t ticket, const Context& ctx) {
  waitUntil([&] { return taken_.load() >= ticket || ctx.done(); }, &ctx, producerHot_);
  if (taken_.load() >= ticket) return true;
  uint64_t expected = ticket;
  if (slot_.compare_exchange_strong(expected, 0)) return false;  // withdrawn: the consumer never sees it
  // The consumer claimed it at this very moment: let it finish copying
  // before the record can be overwritten, and report the delivery.
  while (taken_.load() < ticket) relax();
  return true;
}

std::optional<uint64_t> StatusStream::post(const Status& record, std::optional<uint64_t> last, const Context& ctx) {
  uint64_t expected = last.value_or(0);
  if (expected != 0 && slot_.compare_exchange_strong(expected, 0)) {
    // Withdrawn before the consumer claimed it: the turn is still this
    // producer's, and the newer record goes in its place.
    if (closed_.load() || ctx.done()) {
      endTurn();
      return std::nullopt;
    }
    return putOnOffer(record, true);
  }
  // Claimed, or none: the consumer ends the turn of a posted record once
  // it has copied it.
  if (!waitForTurn(ctx)) return std::nullopt;
  return putOnOffer(record, true);
}

bool StatusStream::settlePosted(uint64_t ticket, const Context& ctx) {
  // Taken, the consumer ended the turn; withdrawn, it ends here.
  bool delivered = takenOrWithdrawn(ticket, ctx);
  if (!delivered) endTurn();
  return delivered;
}

bool StatusStream::settle(uint64_t ticket, const Context& ctx) {
  bool delivered = takenOrWithdrawn(ticket, ctx);
  endTurn();
  return delivered;
}

std::optional<Status> StatusStream::take() {
  while (true) {
    waitUntil([&] { return slot_.load() != 0 || closed_.load(); }, nullptr, consumerHot_);
    uint64_t ticket = slot_.load();
    if (ticket == 0) {
      if (closed_.load()) return std::nullopt;
      continue;  // withdrawn between the wake-up and the claim
    }
    if (!slot_.compare_exchange_strong(ticket, 0)) continue;
    Status record = record_;
    // A posted record's turn ends here; the producer of any other ends it.
    bool posted = posted_.load() == ticket;
    taken_.store(ticket);
    if (posted) offering_.store(false);
    wakeSleepers();
    return record;
  }
}

void StatusStream::close() {
  closed_.store(true);
  wakeSleepers();
}

}  // namespace pixmora
