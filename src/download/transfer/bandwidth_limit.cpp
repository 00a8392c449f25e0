/*
 * Shares one byte allowance among transfers. BandwidthLimit::take() asks the bucket under the
 * mutex but sleeps outside it, so others can ask meanwhile; it must then ask again, since they may
 * have used the tokens.
 */
#include "download/transfer/bandwidth_limit.h"

#include <algorithm>
#include <cmath>

namespace pixmora {

// A rate of at least 1 keeps the division in take() away from zero.
TokenBucket::TokenBucket(int64_t bytesPerSecond, Clock::time_point start)
    : rate_(static_cast<double>(std::max<int64_t>(bytesPerSecond, 1))),
      burst_(std::clamp<int64_t>(bytesPerSecond / 8, kPiece, kLargestBurst)),
      last_(start) {}

TokenBucket::Grant TokenBucket::take(Clock::time_point now, int64_t wanted) {
  if (now > last_) {
    double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + seconds * rate_);
    last_ = now;
  }
  int64_t piece = std::min(wanted, kPiece);
  if (tokens_ >= static_cast<double>(piece)) {
    int64_t bytes = std::min(wanted, static_cast<int64_t>(tokens_));
    tokens_ -= static_cast<double>(bytes);
    return {.bytes = bytes};
  }
  // At 65536 bytes per second, an empty bucket asked for 100000 bytes waits for one piece: 16384 /
  // 65536, a quarter of a second.
  double seconds = (static_cast<double>(piece) - tokens_) / rate_;
  auto wait = std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(seconds));
  return {.bytes = 0, .wait = std::max(wait, Clock::duration(1))};
}

BandwidthLimit::BandwidthLimit(int64_t bytesPerSecond)
    : bytesPerSecond_(bytesPerSecond), bucket_(bytesPerSecond, TokenBucket::Clock::now()) {}

std::optional<int64_t> BandwidthLimit::take(const Context& ctx, int64_t wanted) {
  while (!ctx.done()) {
    TokenBucket::Grant grant;
    {
      std::lock_guard lock(mutex_);
      grant = bucket_.take(TokenBucket::Clock::now(), wanted);
    }
    if (grant.bytes > 0) return grant.bytes;
    if (!ctx.sleepFor(grant.wait)) break;
  }
  return std::nullopt;
}

}  // namespace pixmora
