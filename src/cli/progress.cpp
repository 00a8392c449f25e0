/*
 * Builds the texts for a run's progress and the counts, nouns and durations in them. The small
 * formatters feed progressLine, and plainLine reuses progressLine on a changed copy of the status.
 * Nothing here prints or keeps state between calls.
 */
#include "cli/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pixmora::cli {

std::string formatCount(int64_t count) {
  std::string digits = std::to_string(count < 0 ? -count : count);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: for 12345 that is at
    // i = 2, giving 12,345.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return count < 0 ? "-" + out : out;
}

std::string countOf(int64_t count, std::string_view singular, std::string_view plural) {
  return formatCount(count) + " " + std::string(count == 1 ? singular : plural);
}

std::string formatFiles(int64_t count) { return countOf(count, "file", "files"); }

std::string formatDuration(double seconds) {
  // Written as a negation so that NaN, which fails every such comparison, ends here too.
  if (!(seconds >= 1)) return "less than a second";
  // Rounds up, so 59.2 becomes 60 and prints as 1m 0s; the cap keeps an infinite value within the
  // range of long long.
  long long total = static_cast<long long>(std::min(std::ceil(seconds), 1e15));
  long long hours = total / 3600, minutes = total % 3600 / 60, rest = total % 60;
  if (hours > 0) return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
  if (minutes > 0) return std::to_string(minutes) + "m " + std::to_string(rest) + "s";
  return std::to_string(rest) + "s";
}

std::string progressLine(const Status& status) {
  if (status.Stage == RunStage::Preparing) {
    return "preparing  listed " + formatCount(status.DownloadedFiles) + " of " + formatFiles(status.TotalFiles);
  }
  std::string line = std::string(stageName(status.Stage)) + "  " + formatCount(status.DownloadedFiles) + "/" +
                     formatFiles(status.TotalFiles) + "  " + formatBytes(status.DownloadedBytes) + "/" +
                     formatBytes(status.TotalBytes);
  if (status.FailedFiles > 0) line += "  " + formatCount(status.FailedFiles) + " failed";
  if (status.BytesPerSecond > 0) {
    line += "  " + formatBytes(status.BytesPerSecond) + "/s";
    if (status.SecondsLeft && status.TotalBytes > status.DownloadedBytes) {
      line += "  " + formatDuration(*status.SecondsLeft) + " left";
    }
  }
  return line;
}

std::string plainLine(const Status& status) {
  if (status.Stage == RunStage::Failed) return "failed: " + status.Error;
  Status figures = status;
  // With no speed, progressLine leaves out the time left as well, so both changing figures stay
  // out of logs.
  figures.BytesPerSecond = 0;
  return progressLine(figures);
}

}  // namespace pixmora::cli
