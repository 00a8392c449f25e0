/*
 * Halves a shared count on a refusal and adds one after fifty successes; the era a transfer
 * carries back shows whether its refusal predates the last cut.
 */
#include "download/transfer_limit.h"

#include <string>

namespace pixmora {

int TransferLimit::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

uint64_t TransferLimit::era() const {
  std::lock_guard lock(mutex_);
  return era_;
}

void TransferLimit::throttled(int status, uint64_t era) {
  std::lock_guard lock(mutex_);
  successes_ = 0;
  // With 8 at era 0, two refusals carrying era 0 leave 4, not 2.
  if (era != era_ || current_ == 1) return;
  ++era_;
  current_ /= 2;
  logger_.error("the service answered " + std::to_string(status) + ": " + std::to_string(current_) +
                (current_ == 1 ? " transfer" : " transfers") + " at once from now on");
}

void TransferLimit::succeeded() {
  std::lock_guard lock(mutex_);
  // At the ceiling the short circuit leaves successes untallied.
  if (current_ == most_ || ++successes_ < kSuccessesPerStep) return;
  successes_ = 0;
  ++current_;
  logger_.error(std::to_string(kSuccessesPerStep) + " transfers ended well: " + std::to_string(current_) +
                " transfers at once from now on");
}

}  // namespace pixmora
