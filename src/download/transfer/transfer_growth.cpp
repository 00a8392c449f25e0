#include "download/transfer/transfer_growth.h"

#include <algorithm>
#include <cstdio>

namespace pixmora {
namespace {

std::string describe(double files, double bytes, int transfers) {
  char text[96];
  std::snprintf(text, sizeof text, "%.0f files/s, %.0f bytes/s with %d", files, bytes, transfers);
  return text;
}

std::string percent(double share) { return std::to_string(static_cast<int>(share * 100 + 0.5)) + "%"; }

}  // namespace

void TransferGrowth::startSample(Clock::time_point now) {
  first_ = now;
  last_ = now;
  if (processors_) sampleStart_ = processors_();
}

void TransferGrowth::began(Clock::time_point now) {
  // Once a sample has begun, or a count was judged, the first transfers'
  // start is past.
  if (first_ || before_ || settled_) return;
  startSample(now);
}

std::optional<TransferGrowth::Change> TransferGrowth::ended(int64_t bytes, Clock::time_point now) {
  if (settled_) return std::nullopt;
  if (!first_) {
    startSample(now);
    return std::nullopt;
  }
  // Ends are told in the order the run takes them up, which may differ a
  // little from the order they came in.
  first_ = std::min(*first_, now);
  ++files_;
  bytes_ += bytes;
  last_ = std::max(last_, now);
  auto span = last_ - *first_;
  if (files_ < int64_t{kEndsPerTransfer} * current_ || span < kShortestSample) return std::nullopt;
  double seconds = std::chrono::duration<double>(span).count();
  std::optional<double> busy;
  if (processors_ && sampleStart_) {
    if (auto sampleEnd = processors_()) busy = ProcessorTicks::busyBetween(*sampleStart_, *sampleEnd);
  }
  return judge({.files = static_cast<double>(files_) / seconds, .bytes = static_cast<double>(bytes_) / seconds}, busy);
}

std::optional<TransferGrowth::Change> TransferGrowth::judge(Rates now, std::optional<double> busy) {
  first_.reset();
  sampleStart_.reset();
  files_ = 0;
  bytes_ = 0;
  std::string measured = describe(now.files, now.bytes, current_);
  if (busy) measured += ", the processors " + percent(*busy) + " busy";
  if (before_) {
    // Twice the transfers over a link that is the limit give about twice the
    // files; a third of the count's rise is asked for, since the first
    // sample at a count still holds some of the ramp up.
    double asked = 1 + (static_cast<double>(current_) / beforeCount_ - 1) / 3;
    bool rose = now.files >= before_->files * asked || now.bytes >= before_->bytes * asked;
    if (!rose) {
      settled_ = true;
      std::string reason = measured + ", no more than " + describe(before_->files, before_->bytes, beforeCount_) +
                           ": back to " + std::to_string(beforeCount_);
      current_ = beforeCount_;
      return Change{.transfers = current_, .reason = std::move(reason)};
    }
  }
  if (busy && *busy > kBusiest) {
    settled_ = true;
    std::string reason = measured;
    if (before_) reason += ", faster than with " + std::to_string(beforeCount_);
    return Change{.transfers = current_, .reason = reason + ": keeping " + std::to_string(current_)};
  }
  if (current_ >= most_) {
    settled_ = true;
    return std::nullopt;
  }
  // A small first step, then the count doubles: a link that pays for more
  // transfers is found in few steps, each of which costs a sample.
  int next = std::min(most_, before_ ? current_ * 2 : current_ + kFirstStep);
  std::string reason = measured;
  if (before_) reason += ", faster than with " + std::to_string(beforeCount_);
  reason += ": trying " + std::to_string(next);
  before_ = now;
  beforeCount_ = current_;
  current_ = next;
  return Change{.transfers = current_, .reason = std::move(reason)};
}

}  // namespace pixmora
