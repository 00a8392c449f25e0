#include "app/status_json.h"

#include <string>

namespace pixmora {

nlohmann::ordered_json statusJson(const Status& record) {
  nlohmann::ordered_json json;
  json["stage"] = std::string(stageName(record.Stage));
  json["error"] = record.Error;
  json["downloadedFiles"] = record.DownloadedFiles;
  json["totalFiles"] = record.TotalFiles;
  json["downloadedBytes"] = record.DownloadedBytes;
  json["totalBytes"] = record.TotalBytes;
  if (record.Stage == RunStage::Downloading) {
    json["bytesPerSecond"] = record.BytesPerSecond;
    json["secondsLeft"] = record.SecondsLeft ? nlohmann::ordered_json(*record.SecondsLeft) : nullptr;
  }
  return json;
}

nlohmann::ordered_json runJson(const RunSummary& run, const std::vector<RunFailure>& failures) {
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
  for (const RunFailure& failure : failures) {
    failed.push_back({{"id", failure.MediaID}, {"path", failure.Path}, {"reason", failure.Reason}});
  }
  return {{"startedAt", run.StartedAt},
          {"endedAt", run.EndedAt},
          {"outcome", run.Outcome},
          {"error", run.Error},
          {"destination", run.Destination},
          {"rootFolder", run.RootFolder},
          {"listedFiles", run.ListedFiles},
          {"listedBytes", run.ListedBytes},
          {"exportedFiles", run.ExportedFiles},
          {"exportedBytes", run.ExportedBytes},
          {"presentFiles", run.PresentFiles},
          {"presentBytes", run.PresentBytes},
          {"failedFiles", run.FailedFiles},
          {"notFoundFiles", run.NotFoundFiles},
          {"verifiedFiles", run.VerifiedFiles},
          {"unverifiableFiles", run.UnverifiableFiles},
          {"removedFiles", run.RemovedFiles},
          {"prunedFiles", run.PrunedFiles},
          {"prunedInto", run.PrunedInto},
          {"pruneHeldBack", run.PruneHeldBack},
          {"failures", std::move(failed)}};
}

}  // namespace pixmora
