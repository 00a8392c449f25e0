#include "cli/terminal_front_end.h"

namespace pixmora::cli {

std::optional<Status> TerminalFrontEnd::statusFromJson(const nlohmann::ordered_json& json) {
  if (!json.is_object()) return std::nullopt;
  Status status;
  status.Stage = json.value("stage", "");
  status.Error = json.value("error", "");
  status.DownloadedFiles = json.value("downloadedFiles", int64_t{0});
  status.TotalFiles = json.value("totalFiles", int64_t{0});
  status.DownloadedBytes = json.value("downloadedBytes", int64_t{0});
  status.TotalBytes = json.value("totalBytes", int64_t{0});
  return status;
}

void TerminalFrontEnd::emit(std::string_view name, std::vector<nlohmann::ordered_json> args) {
  if (name != "stats" || args.size() != 1) return;
  if (auto status = statusFromJson(args[0])) show(*status);
}

Result<std::string> TerminalFrontEnd::selectDirectory() {
  return std::unexpected(Error("there is no directory chooser in the terminal"));
}

void TerminalFrontEnd::show(const Status& status) {
  std::lock_guard lock(mutex_);
  std::optional<Status> previous = std::exchange(last_, status);
  auto now = std::chrono::steady_clock::now();
  if (status.Stage != "preparing") speed_.add(now, status.DownloadedBytes);
  bool final = status.Stage == "finished" || status.Stage == "failed";

  switch (mode_) {
    case Mode::Json:
      // Texts are well-formed already; should one slip through, the line
      // still goes out rather than the library throwing.
      std::fputs(
          (status.toJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n").c_str(),
          out_);
      std::fflush(out_);
      return;
    case Mode::Plain: {
      bool stageChanged = !previous || previous->Stage != status.Stage;
      bool fileDone = previous && status.Stage == "downloading" && status.DownloadedFiles != previous->DownloadedFiles;
      if (stageChanged || fileDone) {
        std::fputs((plainLine(status) + "\n").c_str(), err_);
        std::fflush(err_);
      }
      return;
    }
    case Mode::Live:
      if (!final && now - lastDrawn_ < std::chrono::milliseconds(100)) return;
      lastDrawn_ = now;
      std::string line = final ? plainLine(status) : progressLine(status, speed_.bytesPerSecond());
      // Carriage return, the line, then clear to the end of the old one.
      std::fputs(("\r" + line + "\x1b[K" + (final ? "\n" : "")).c_str(), err_);
      std::fflush(err_);
      lineOpen_ = !final;
      return;
  }
}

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
