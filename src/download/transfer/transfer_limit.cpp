/*
 * One mutex guards a count with two ways up: an unsettled growth search sets it from measured
 * successes, and later, runs of successes add one at a time. A refusal ends the search and halves
 * the count.
 */
#include "download/transfer/transfer_limit.h"

#include <algorithm>
#include <string>

namespace pixmora {
namespace {

std::string transfersAtOnce(int count) {
  return std::to_string(count) + (count == 1 ? " transfer" : " transfers") + " at once from now on";
}

}  // namespace

int TransferLimit::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

uint64_t TransferLimit::era() const {
  std::lock_guard lock(mutex_);
  return era_;
}

uint64_t TransferLimit::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

// Callers must already hold mutex_, which is not recursive.
void TransferLimit::change(int transfers) {
  current_ = transfers;
  ++generation_;
  successes_ = 0;
}

void TransferLimit::began(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (growth_ && !growth_->settled()) growth_->began(now);
}

void TransferLimit::throttled(int status, uint64_t era, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  successes_ = 0;
  throttledAt_ = now;
  if (growth_) {
    growth_->settle();
    most_ = std::max(most_, current_);
  }
  // A late answer from before the last cut still restarts the quiet minute but does not halve
  // again: 8 goes to 4, not 2.
  if (era != era_ || current_ == 1) return;
  ++era_;
  change(current_ / 2);
  logger_.error("the service answered " + std::to_string(status) + ": " + transfersAtOnce(current_));
}

void TransferLimit::succeeded(uint64_t generation, int64_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (growth_ && !growth_->settled()) {
    if (generation != generation_) return;
    if (auto grown = growth_->ended(bytes, now)) {
      if (grown->transfers != current_) change(grown->transfers);
      most_ = std::max(most_, current_);
      // The search may settle below a count it tried, so the ceiling comes down with it; otherwise
      // later successes would climb back there.
      if (growth_->settled()) most_ = current_;
      logger_.info(grown->reason + ": " + transfersAtOnce(current_));
    }
    return;
  }
  if (current_ >= most_ || ++successes_ < kSuccessesPerStep) return;
  // The tally is dropped, so fifty more successes are needed even once the minute is over.
  if (throttledAt_ && now - *throttledAt_ < kQuietAfterThrottle) {
    successes_ = 0;
    return;
  }
  change(current_ + 1);
  logger_.error(std::to_string(kSuccessesPerStep) + " transfers ended well: " + transfersAtOnce(current_));
}

}  // namespace pixmora
