// What the terminal exporter prints about a run: the live progress line on
// a terminal, plain lines elsewhere, and the speed and time left behind
// them. Pure formatting plus a small speed meter; used by the CLI's
// forwarder thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "download/status.h"

namespace pixmora::cli {

// 0 B, 999 B, 1.23 kB, 45.6 MB, 1.00 GB: decimal units, three digits.
std::string formatBytes(int64_t bytes);
// 0s, 59s, 1m 2s, 1h 2m.
std::string formatDuration(std::chrono::seconds duration);

// Bytes per second over the last few seconds of samples.
class SpeedMeter {
 public:
  using Clock = std::chrono::steady_clock;
  void add(Clock::time_point at, int64_t bytes);
  // Nothing until two samples a moment apart are in.
  std::optional<double> bytesPerSecond() const;

 private:
  std::deque<std::pair<Clock::time_point, int64_t>> samples_;
};

// "downloading  12/345 files  1.20 MB/3.40 GB  2.00 MB/s  1m 40s left"
std::string progressLine(const Status& status, std::optional<double> bytesPerSecond);
// A line for a log or a pipe: stage changes, finished files, the outcome.
std::string plainLine(const Status& status);

}  // namespace pixmora::cli
