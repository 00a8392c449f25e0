// RequestLog: the newest requests the stand-in service answered, in arrival
// order, and a count per endpoint (kept when old entries drop out).
//
// Threads: every member is safe to call from any thread; one mutex guards
// all of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "devserver/devserver.h"

namespace pixmora::devserver {

class RequestLog {
 public:
  explicit RequestLog(std::size_t limit) : limit_(limit) {}

  // Numbers the entry (1, 2, 3, ...) and keeps it; the oldest drop out
  // beyond the limit.
  void record(LoggedRequest entry);
  std::vector<LoggedRequest> entries() const;
  std::size_t count(Endpoint endpoint) const;
  void clear();

  // The entries as JSON lines, as GET /_devserver/log answers them.
  std::string toJsonLines() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::deque<LoggedRequest> entries_;                                                  // guarded by mutex_
  std::uint64_t nextSeq_ = 1;                                                          // guarded by mutex_
  std::array<std::size_t, static_cast<std::size_t>(Endpoint::Unknown) + 1> counts_{};  // guarded by mutex_
};

}  // namespace pixmora::devserver
