#include "cli/progress.h"

#include <cmath>
#include <cstdio>

namespace pixmora::cli {

std::string formatBytes(int64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  int unit = -1;
  while (value >= 999.995 && unit < 5) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  const char* format = value >= 100 ? "%.0f %s" : value >= 10 ? "%.1f %s" : "%.2f %s";
  std::snprintf(text, sizeof text, format, value, kUnits[unit]);
  return text;
}

std::string formatDuration(std::chrono::seconds duration) {
  long long total = std::max<long long>(0, duration.count());
  long long hours = total / 3600, minutes = total % 3600 / 60, seconds = total % 60;
  if (hours > 0) return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
  if (minutes > 0) return std::to_string(minutes) + "m " + std::to_string(seconds) + "s";
  return std::to_string(seconds) + "s";
}

void SpeedMeter::add(Clock::time_point at, int64_t bytes) {
  if (!samples_.empty() && bytes < samples_.back().second) samples_.clear();  // a new run
  samples_.emplace_back(at, bytes);
  while (samples_.size() > 2 && at - samples_.front().first > std::chrono::seconds(5)) {
    samples_.pop_front();
  }
}

std::optional<double> SpeedMeter::bytesPerSecond() const {
  if (samples_.size() < 2) return std::nullopt;
  auto span = std::chrono::duration<double>(samples_.back().first - samples_.front().first);
  if (span.count() < 0.2) return std::nullopt;
  return static_cast<double>(samples_.back().second - samples_.front().second) / span.count();
}

std::string progressLine(const Status& status, std::optional<double> bytesPerSecond) {
  if (status.Stage == RunStage::Preparing) {
    return "preparing  listed " + std::to_string(status.DownloadedFiles) + " of " + std::to_string(status.TotalFiles) +
           " files";
  }
  std::string line = std::string(stageName(status.Stage)) + "  " + std::to_string(status.DownloadedFiles) + "/" +
                     std::to_string(status.TotalFiles) + " files  " + formatBytes(status.DownloadedBytes) + "/" +
                     formatBytes(status.TotalBytes);
  if (bytesPerSecond && *bytesPerSecond > 0) {
    line += "  " + formatBytes(static_cast<int64_t>(*bytesPerSecond)) + "/s";
    double left = static_cast<double>(status.TotalBytes - status.DownloadedBytes);
    if (left > 0) {
      auto seconds = std::chrono::seconds(static_cast<long long>(std::ceil(left / *bytesPerSecond)));
      line += "  " + formatDuration(seconds) + " left";
    }
  }
  return line;
}

std::string plainLine(const Status& status) {
  if (status.Stage == RunStage::Failed) return "failed: " + status.Error;
  return progressLine(status, std::nullopt);
}

}  // namespace pixmora::cli
