// TerminalFrontEnd: the window's place for the terminal exporter.
//
// Receives the run's records from App's forwarder thread and prints them:
// a live progress line on a terminal (redrawn at most ten times a second),
// plain lines elsewhere, or each record as one JSON line on standard output
// (the same JSON the window's page receives). Remembers the last record so
// the command can choose its
// exit status. There is no directory chooser without a window.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include "app/front_end.h"
#include "cli/progress.h"
#include "common/logger.h"
#include "download/report/status.h"

namespace pixmora::cli {

class TerminalFrontEnd : public FrontEnd {
 public:
  enum class Mode { Live, Plain, Json };
  TerminalFrontEnd(Mode mode, Logger& logger, std::FILE* out = stdout, std::FILE* err = stderr)
      : mode_(mode), logger_(logger), out_(out), err_(err) {}

  void showStatus(const Status& status) override;
  Result<std::string> selectDirectory() override;
  void log(LogLevel level, std::string_view message) override { logger_.log(level, message); }

  // Ends a live line so the next output starts on a line of its own.
  void finish();
  std::optional<Status> lastRecord();

 private:
  Mode mode_;
  Logger& logger_;
  std::FILE* out_;
  std::FILE* err_;
  std::mutex mutex_;
  std::optional<Status> last_;                         // guarded by mutex_
  std::chrono::steady_clock::time_point lastDrawn_{};  // guarded by mutex_
  bool lineOpen_ = false;                              // guarded by mutex_
};

}  // namespace pixmora::cli
