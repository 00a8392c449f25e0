#include "download/transfer/transfer_rate.h"

#include <algorithm>

namespace pixmora {

void TransferRate::add(Clock::time_point at, int64_t receivedBytes) {
  if (!samples_.empty() && receivedBytes < samples_.back().bytes) samples_.clear();
  if (samples_.size() >= 2 && at - samples_[samples_.size() - 2].at < kSpacing) {
    samples_.back() = {at, receivedBytes};
  } else {
    samples_.push_back({at, receivedBytes});
  }
  // Time before the first byte of the window arrived is no part of its
  // pace: a resumed run spends its first moments finding files on disk.
  while (samples_.size() >= 2 && samples_[0].bytes == samples_[1].bytes) samples_.pop_front();
  // The oldest sample kept is the last one at least a window old, so the
  // average spans the whole window.
  while (samples_.size() >= 2 && at - samples_[1].at >= kWindow) samples_.pop_front();
}

std::optional<double> TransferRate::bytesPerSecond() const {
  if (samples_.size() < 2) return std::nullopt;
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  auto span = std::chrono::duration<double>(last.at - first.at);
  if (span < kShortest || last.bytes == first.bytes) return std::nullopt;
  return static_cast<double>(last.bytes - first.bytes) / span.count();
}

std::optional<double> TransferRate::secondsLeft(int64_t leftBytes) const {
  auto rate = bytesPerSecond();
  if (!rate) return std::nullopt;
  return static_cast<double>(std::max<int64_t>(0, leftBytes)) / *rate;
}

}  // namespace pixmora
