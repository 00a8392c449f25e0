/*
 * Decides request by request whether a configured fault strikes, from counts kept under one mutex.
 * A caller takes a snapshot with current() and hands the same object back to the counting methods,
 * which compare its address with the faults now in force. A replaced snapshot neither strikes nor
 * moves a count, since set() swaps the faults and zeroes the counts under one lock.
 */
#include "devserver/fault_plan.h"

namespace pixmora::devserver {

namespace {

// Whether request `seen` of fault `index` falls in the fault's share: the
// same seed picks the same requests every run.
bool chosen(std::uint64_t seed, std::size_t index, std::uint64_t seen, double fraction) {
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + index * 0xBF58476D1CE4E5B9ULL + seen + 1;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  x ^= x >> 31;
  // The top 53 bits scaled by 2^-53 give a double from 0 up to but not including 1, so a fraction
  // of 0 picks nothing.
  return static_cast<double>(x >> 11) * 0x1.0p-53 < fraction;
}

}  // namespace

FaultPlan::FaultPlan(Faults faults) { set(std::move(faults)); }

void FaultPlan::set(Faults faults) {
  auto next = std::make_shared<const Faults>(std::move(faults));
  std::lock_guard lock(mutex_);
  seen_.assign(next->endpoints.size(), 0);
  emptyPageSeen_ = 0;
  listingsSeen_ = 0;
  removedWhileListing_ = 0;
  faults_ = std::move(next);
}

std::shared_ptr<const Faults> FaultPlan::current() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

std::optional<EndpointFault> FaultPlan::strike(const Faults& faults, Endpoint endpoint) {
  if (faults.endpoints.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (faults_.get() != &faults) return std::nullopt;  // replaced meanwhile: counts start afresh
  std::optional<EndpointFault> hit;
  for (std::size_t i = 0; i < faults.endpoints.size() && i < seen_.size(); ++i) {
    const EndpointFault& e = faults.endpoints[i];
    if (e.endpoint != endpoint) continue;
    std::uint64_t seen = seen_[i]++;
    // With skip 2 and times 3, counts 2, 3 and 4 are active. Testing skip first keeps the unsigned
    // subtraction from wrapping.
    bool active = seen >= e.skip && (!e.times || seen - e.skip < *e.times);
    if (active && e.fraction < 1.0) active = chosen(e.seed, i, seen, e.fraction);
    // The first active fault wins, yet the loop goes on so that later faults of this endpoint
    // count the request too.
    if (active && !hit) hit = e;
  }
  return hit;
}

bool FaultPlan::emptiesPage(const Faults& faults, std::uint64_t page) {
  if (faults.emptyPage == 0 || page != faults.emptyPage) return false;
  std::lock_guard lock(mutex_);
  if (faults_.get() != &faults) return false;  // replaced meanwhile
  std::uint64_t seen = emptyPageSeen_++;
  return faults.emptyPageTimes == 0 || seen < faults.emptyPageTimes;
}

std::optional<std::string> FaultPlan::removesAfterFirstPage(const Faults& faults) {
  const std::set<std::string>& ids = faults.removedWhileListing.ids;
  if (ids.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (faults_.get() != &faults || removedWhileListing_ >= ids.size()) return std::nullopt;
  // One id per call, in the set's sorted order.
  return *std::next(ids.begin(), static_cast<std::ptrdiff_t>(removedWhileListing_++));
}

bool FaultPlan::expiresTokens(const Faults& faults) {
  if (faults.expireTokensAtListing == 0) return false;
  std::lock_guard lock(mutex_);
  if (faults_.get() != &faults) return false;  // replaced meanwhile
  return ++listingsSeen_ == faults.expireTokensAtListing;
}

}  // namespace pixmora::devserver
