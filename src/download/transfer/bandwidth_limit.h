// BandwidthLimit: the bytes per second all transfers of a run receive
// together, as a token bucket that every transfer takes from.
//
// TokenBucket is the arithmetic, with no clock of its own: the caller gives
// the time, so that tests can. It starts empty and fills at the rate, up to
// a burst of an eighth of a second's worth (16 KiB at least, 1 MiB at
// most), so that the rate over any few seconds is the limit. It hands out
// pieces of at least 16 KiB (or what is asked, when less): a transfer is
// woken a few hundred times a second at most. Not thread-safe.
//
// BandwidthLimit guards a bucket for the transfers of a run, which call
// take() from the pool's threads; a transfer waiting for its turn sleeps on
// its Context, so a stop wakes it at once. Owned by the run; outlives the
// transfers.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/context.h"

namespace pixmora {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int64_t kPiece = 16 * 1024;
  static constexpr int64_t kLargestBurst = 1024 * 1024;

  TokenBucket(int64_t bytesPerSecond, Clock::time_point start);

  // What `take` gives: `bytes` (1 to the bytes asked) may pass now, or
  // none, and then `wait` is how long until a piece may.
  struct Grant {
    int64_t bytes = 0;
    Clock::duration wait{};
  };
  // Asks at `now` (never earlier than an earlier call's) for `wanted` > 0 bytes.
  Grant take(Clock::time_point now, int64_t wanted);

  int64_t burst() const { return burst_; }

 private:
  const double rate_;    // bytes per second
  const int64_t burst_;  // the most the bucket holds
  double tokens_ = 0;
  Clock::time_point last_;
};

class BandwidthLimit {
 public:
  explicit BandwidthLimit(int64_t bytesPerSecond);

  int64_t bytesPerSecond() const { return bytesPerSecond_; }
  // Waits until some of `wanted` > 0 bytes may pass: how many (1 to
  // `wanted`). Nothing when `ctx` ended first.
  std::optional<int64_t> take(const Context& ctx, int64_t wanted);

 private:
  const int64_t bytesPerSecond_;
  std::mutex mutex_;
  TokenBucket bucket_;  // guarded by mutex_
};

}  // namespace pixmora
