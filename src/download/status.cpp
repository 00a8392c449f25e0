#include "download/status.h"

namespace pixmora {

nlohmann::ordered_json Status::toJson() const {
  nlohmann::ordered_json json;
  json["stage"] = Stage;
  json["error"] = Error;
  json["downloadedFiles"] = DownloadedFiles;
  json["totalFiles"] = TotalFiles;
  json["downloadedBytes"] = DownloadedBytes;
  json["totalBytes"] = TotalBytes;
  return json;
}

std::string Status::describe() const {
  return "{" + Stage + " " + Error + " " + std::to_string(DownloadedFiles) + " " +
         std::to_string(TotalFiles) + " " + std::to_string(DownloadedBytes) + " " +
         std::to_string(TotalBytes) + "}";
}

bool StatusStream::offer(const Status& record, const Context& ctx) {
  // Wake this offer when the context ends, wherever it waits.
  auto wake = ctx.onCancel([this] {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  // One record on offer at a time: a second producer waits its turn.
  changed_.wait(lock, [&] { return !slot_ || closed_ || ctx.done(); });
  if (closed_ || ctx.done()) return false;
  slot_ = record;
  uint64_t ticket = ++offered_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return taken_ >= ticket || ctx.done(); });
  if (taken_ >= ticket) return true;
  slot_.reset();  // withdrawn: the consumer never sees it
  changed_.notify_all();
  return false;
}

std::optional<Status> StatusStream::take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return slot_ || closed_; });
  if (!slot_) return std::nullopt;
  Status record = std::move(*slot_);
  slot_.reset();
  ++taken_;
  changed_.notify_all();
  return record;
}

void StatusStream::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace pixmora
