/*
 * Turns progress records, run summaries and account state into JSON objects by copying fields one
 * by one into nlohmann's ordered_json, which keeps keys in the order they are inserted. The order
 * of the statements and list entries here is therefore the order readers see. The account object
 * nests the run object by calling the same function that serves a lone summary, so both show a run
 * alike. Nothing is shared between calls.
 */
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
  // Told once a file failed, so that a run without failures reads as ever.
  if (record.FailedFiles > 0) json["failedFiles"] = record.FailedFiles;
  // The stage decides whether these two keys exist at all; in any other stage they are absent
  // rather than null.
  if (record.Stage == RunStage::Downloading) {
    json["bytesPerSecond"] = record.BytesPerSecond;
    // An estimate of 0 seconds stays 0, since the test is for presence and not for value.
    json["secondsLeft"] = record.SecondsLeft ? nlohmann::ordered_json(*record.SecondsLeft) : nullptr;
  }
  return json;
}

nlohmann::ordered_json runJson(const RunSummary& run, const std::vector<RunFailure>& failures) {
  // Made as an array up front, so that a run without failures gives [] and not null.
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
  for (const RunFailure& failure : failures) {
    failed.push_back({{"id", failure.MediaID}, {"path", failure.Path}, {"reason", failure.Reason}});
  }
  // A braced list whose entries are all pairs starting with a string becomes an object; one entry
  // of another shape would turn the whole list into an array.
  nlohmann::ordered_json json = {{"startedAt", run.StartedAt},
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
                                 {"failures", std::move(failed)},
                                 {"movedFiles", run.MovedFiles},
                                 {"movedBytes", run.MovedBytes}};
  if (!run.RemovalsUnjudged.empty()) json["removalsUnjudged"] = run.RemovalsUnjudged;
  // Only a run given filters tells them, so that a run of the whole account
  // reads as it always did.
  if (!run.Filters.empty()) {
    // With exceptions turned off, text that does not parse comes back as a discarded value instead
    // of throwing.
    auto filters = nlohmann::ordered_json::parse(run.Filters, nullptr, false);
    // Unparsable text is passed on as a plain JSON string, so the rest of the summary still gets
    // out.
    json["filters"] = filters.is_discarded() ? nlohmann::ordered_json(run.Filters) : std::move(filters);
    json["filteredFiles"] = run.FilteredFiles;
  }
  return json;
}

nlohmann::ordered_json accountStatusJson(const AccountStatus& account, const std::optional<RunSummary>& lastRun,
                                         const std::vector<RunFailure>& failures) {
  // Keeps unknown apart from zero: an account with 0 files gives 0, an empty optional gives null.
  auto orNull = [](const std::optional<int64_t>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  // Without a last run, `failures` is ignored.
  return {{"signedIn", account.signedIn},
          {"email", account.email},
          {"bytesUsed", orNull(account.bytesUsed)},
          {"files", orNull(account.files)},
          {"error", account.error},
          {"lastRun", lastRun ? runJson(*lastRun, failures) : nlohmann::ordered_json(nullptr)}};
}

}  // namespace pixmora
