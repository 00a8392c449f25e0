// Status: one progress record of an export run, and StatusStream, the
// unbuffered channel that carries a run's records to one consumer.
//
// The run task and, during a transfer, the progress task offer records;
// the front end's forwarder takes them. An offer waits until the consumer
// has taken the record or the offering context ends, so the run never gets
// ahead of the consumer and nothing is lost while the run goes on. Only the
// run closes the stream, once, after its last offer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"

namespace pixmora {

struct Status {
  std::string Stage;  // "preparing", "downloading", "finished" or "failed"
  std::string Error;  // the message of a "failed" record
  int64_t DownloadedFiles = 0;
  int64_t TotalFiles = 0;
  int64_t DownloadedBytes = 0;
  int64_t TotalBytes = 0;

  bool operator==(const Status&) const = default;

  // All six keys, in this order: "stage", "error", "downloadedFiles",
  // "totalFiles", "downloadedBytes", "totalBytes".
  nlohmann::ordered_json toJson() const;
  // "{downloading  3 10 300 1000}": the fields in order, texts unquoted.
  std::string describe() const;
};

class StatusStream {
 public:
  // Hands `record` to the consumer. True once the consumer took it; false
  // when `ctx` ended first (or the stream was closed), and then the record
  // is withdrawn.
  bool offer(const Status& record, const Context& ctx);
  // The next record, waiting for it; nothing once closed and drained.
  std::optional<Status> take();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Status> slot_;  // guarded by mutex_: the record on offer
  bool closed_ = false;         // guarded by mutex_
  // Offers placed in the slot and offers the consumer took: written under
  // mutex_, also read without it while a side spins briefly before it
  // sleeps, since a hand-over between two busy threads is far cheaper than
  // a wake-up and a run of 100,000 records makes 100,000 hand-overs.
  std::atomic<uint64_t> offered_ = 0;
  std::atomic<uint64_t> taken_ = 0;
};

}  // namespace pixmora
