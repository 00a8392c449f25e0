// FaultPlan: the faults the stand-in service plays now, and how many
// requests each endpoint fault has seen, so that "skip", "times" and
// "fraction" pick the same requests every run.
//
// Threads: every member is safe to call from any thread. A request reads the
// faults once (current()) and keeps that snapshot to its end; set() replaces
// them for later requests and starts the counts afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devserver/devserver.h"

namespace pixmora::devserver {

class FaultPlan {
 public:
  explicit FaultPlan(Faults faults);

  void set(Faults faults);
  std::shared_ptr<const Faults> current() const;

  // The endpoint fault of the snapshot `faults` that strikes this request to
  // `endpoint`, if any; counts the request. Nothing strikes once `faults`
  // has been replaced.
  std::optional<EndpointFault> strike(const Faults& faults, Endpoint endpoint);
  // Whether this request for listing page `page` (1: the first) is answered
  // empty under the snapshot `faults`; counts the request.
  bool emptiesPage(const Faults& faults, std::uint64_t page);
  // Whether this listing request is the one that finds the access tokens
  // expired under the snapshot `faults`; counts the request.
  bool expiresTokens(const Faults& faults);
  // The media the listing's first page, just answered, removes from the
  // account under the snapshot `faults` (removedWhileListing), if any left.
  std::optional<std::string> removesAfterFirstPage(const Faults& faults);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Faults> faults_;  // guarded by mutex_ (the pointer)
  std::vector<std::uint64_t> seen_;       // guarded by mutex_: requests seen per endpoint fault
  std::uint64_t emptyPageSeen_ = 0;       // guarded by mutex_: requests seen for the emptied page
  std::uint64_t listingsSeen_ = 0;        // guarded by mutex_: listing requests seen
  std::size_t removedWhileListing_ = 0;   // guarded by mutex_: media removedWhileListing took so far
};

}  // namespace pixmora::devserver
