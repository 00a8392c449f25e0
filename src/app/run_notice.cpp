/*
 * Maps a run's last record to its notification: a finish with an error message and a failure give
 * one, any other ending gives nothing.
 */
#include "app/run_notice.h"

namespace pixmora {

std::optional<RunNotice> runNotice(const Status& last) {
  switch (last.Stage) {
    case RunStage::Finished:
      if (last.Error.empty()) return std::nullopt;
      return RunNotice{.title = "Export finished", .body = last.Error};
    case RunStage::Failed:
      return RunNotice{.title = "Export failed", .body = last.Error.empty() ? "Unexpected error" : last.Error};
    default:
      return std::nullopt;
  }
}

}  // namespace pixmora
