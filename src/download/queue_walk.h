// QueueWalk: the export queue in id order, read a batch at a time with
// each row's recorded paths, so that a run over an account already
// exported asks the store once per batch, not twice per file. Used by the
// run task alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "db/db.h"

namespace pixmora {

class QueueWalk {
 public:
  explicit QueueWalk(DB& db) : db_(db) {}
  // The next row; nothing once the queue has been walked.
  Result<std::optional<QueuedMedia>> next() {
    if (at_ == batch_.size()) {
      if (walked_) return std::nullopt;
      batch_ = PIXMORA_TRY(db_.GetNextDownloads(after_, kBatchRows));
      at_ = 0;
      walked_ = batch_.size() < static_cast<size_t>(kBatchRows);
      if (batch_.empty()) return std::nullopt;
      after_ = batch_.back().Row.ID;
    }
    return std::move(batch_[at_++]);
  }

 private:
  static constexpr int kBatchRows = 256;
  DB& db_;
  std::vector<QueuedMedia> batch_;
  size_t at_ = 0;
  std::string after_;
  bool walked_ = false;
};

}  // namespace pixmora
