/*
 * Prints a run's records as JSON lines, plain lines or one redrawn line, by the mode fixed at
 * construction. showStatus, finish and lastRecord share the newest record and the line's state
 * under one mutex, and finish belongs after the last record.
 */
#include "cli/terminal_front_end.h"

#include <utility>

#include "app/status_json.h"

namespace pixmora::cli {

Result<std::string> TerminalFrontEnd::selectDirectory() {
  return std::unexpected(Error("there is no directory chooser in the terminal"));
}

void TerminalFrontEnd::showStatus(const Status& status) {
  std::lock_guard lock(mutex_);
  // Stored before the mode is looked at, so lastRecord also sees records that print nothing.
  std::optional<Status> previous = std::exchange(last_, status);
  auto now = std::chrono::steady_clock::now();
  bool final = status.Stage == RunStage::Finished || status.Stage == RunStage::Failed;

  switch (mode_) {
    case Mode::Json:
      // Texts are well-formed already; should one slip through, the line
      // still goes out rather than the library throwing.
      std::fputs(
          (statusJson(status).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n").c_str(),
          out_);
      std::fflush(out_);
      return;
    case Mode::Plain: {
      bool stageChanged = !previous || previous->Stage != status.Stage;
      // Compared with the record before, so a change in bytes alone prints no line.
      bool fileDone =
          previous && status.Stage == RunStage::Downloading && status.DownloadedFiles != previous->DownloadedFiles;
      if (stageChanged || fileDone) {
        std::fputs((plainLine(status) + "\n").c_str(), err_);
        std::fflush(err_);
      }
      return;
    }
    case Mode::Live:
      // A record 40 ms after the last drawing is dropped, but a final one is drawn whenever it
      // comes, so the line does not end on stale figures.
      if (!final && now - lastDrawn_ < std::chrono::milliseconds(100)) return;
      lastDrawn_ = now;
      std::string line = final ? plainLine(status) : progressLine(status);
      // Carriage return, the line, then clear to the end of the old one.
      std::fputs(("\r" + line + "\x1b[K" + (final ? "\n" : "")).c_str(), err_);
      std::fflush(err_);
      lineOpen_ = !final;
      return;
  }
}

// Clearing the flag makes a second call print nothing.
void TerminalFrontEnd::finish() {
  std::lock_guard lock(mutex_);
  if (lineOpen_) std::fputs("\n", err_);
  lineOpen_ = false;
}

std::optional<Status> TerminalFrontEnd::lastRecord() {
  std::lock_guard lock(mutex_);
  return last_;
}

}  // namespace pixmora::cli
