#include "download/disk/flush_ahead.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace pixmora {
namespace {

// A flush the test holds until it lets it go, counting those begun.
struct HeldFlush {
  std::mutex mutex;
  std::condition_variable changed;
  int begun = 0;
  int released = 0;

  Result<void> operator()() {
    std::unique_lock lock(mutex);
    int mine = ++begun;
    changed.notify_all();
    changed.wait(lock, [&] { return released >= mine; });
    return {};
  }
  void waitBegun(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return begun >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    ++released;
    changed.notify_all();
  }
};

TEST(FlushAheadTest, FlushesOncePerBatchOfBytesAndOnceAfterAFlushForAllSentMeanwhile) {
  constexpr int64_t kHalf = FlushAhead::kBytes / 2;
  HeldFlush held;
  {
    FlushAhead ahead([&] { return held(); });
    ahead.sent(kHalf);
    ahead.sent(kHalf);  // a batch's worth: the first flush
    held.waitBegun(1);
    // Sent while it runs: one flush after it for all of them.
    for (int i = 0; i < 5; ++i) ahead.sent(kHalf);
    held.release();
    held.waitBegun(2);
    ahead.sent(kHalf);  // less than a batch since the second began
    held.release();
  }
  EXPECT_EQ(held.begun, 2);

  HeldFlush never;
  {
    FlushAhead ahead([&] { return never(); });
    ahead.sent(FlushAhead::kBytes - 1);
  }
  EXPECT_EQ(never.begun, 0);  // too few bytes for a flush
}

}  // namespace
}  // namespace pixmora
