/*
 * Keeps a bounded queue of answered requests beside a tally per endpoint, both changed under one
 * mutex. Recording numbers an entry, counts it and drops the oldest beyond the limit. Readers get
 * copies, so the JSON text is built from a snapshot without holding up threads that record.
 */
#include "devserver/request_log.h"

#include "devserver/json_answer.h"

namespace pixmora::devserver {

void RequestLog::record(LoggedRequest entry) {
  std::lock_guard lock(mutex_);
  // The number is given under the lock, so queue order and numbering agree. A limit of 0 keeps no
  // entry but still counts.
  entry.seq = nextSeq_++;
  ++counts_[static_cast<std::size_t>(entry.endpoint)];
  entries_.push_back(std::move(entry));
  while (entries_.size() > limit_) entries_.pop_front();
}

std::vector<LoggedRequest> RequestLog::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::size_t RequestLog::count(Endpoint endpoint) const {
  std::lock_guard lock(mutex_);
  return counts_[static_cast<std::size_t>(endpoint)];
}

// Numbering goes on after a clear: if the last entry was 7, the next is 8.
void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  counts_.fill(0);
}

std::string RequestLog::toJsonLines() const {
  std::string out;
  for (const LoggedRequest& e : entries()) {
    Json form = Json::object();
    for (const auto& [k, v] : e.form) form[k] = v;
    out += dumpJson(Json{{"seq", e.seq},
                         {"method", e.method},
                         {"path", e.path},
                         {"query", e.query},
                         {"endpoint", endpointName(e.endpoint)},
                         {"authorization", e.authorization},
                         {"host", e.host},
                         {"content_type", e.contentType},
                         {"range", e.range},
                         {"if_range", e.ifRange},
                         {"tls", e.tls},
                         {"form", form},
                         {"status", e.status},
                         {"body_bytes", e.bodyBytes}});
    out += '\n';
  }
  return out;
}

}  // namespace pixmora::devserver
