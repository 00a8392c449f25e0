// statusJson: a run's progress record as it leaves the program, the same
// for both ways out: the page's "stats" events (shell/Shell) and the lines
// of pixmora-export --json. The engine hands front ends Status values;
// only these edges turn them into JSON. Pure; callable from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "download/report/status.h"

namespace pixmora {

// The same keys for every record of a stage, in this order, also when a
// text is empty or a number is 0: "stage", "error", "downloadedFiles",
// "totalFiles", "downloadedBytes", "totalBytes", and in "downloading"
// records also "bytesPerSecond" (0) and "secondsLeft" (null while there is
// no rate to show). The page reads the keys by name, but the bridge sends a
// burst of records as one row of values per record under one list of keys,
// and readers of --json see the keys in the record's order.
nlohmann::ordered_json statusJson(const Status& record);

// A run's summary as it leaves the program: the page's GetLastRun and the
// "summary" line that ends pixmora-export --json. Milliseconds since the
// epoch, the counters by name ("exportedFiles" downloaded in the run,
// "presentFiles" already on disk, "notFoundFiles" no longer at the service,
// "failedFiles" that could not be downloaded, "removedFiles" of media the
// service no longer lists, found on disk, "prunedFiles" of them moved into
// "prunedInto"), "pruneHeldBack" why none were moved though asked to ("" when
// nothing held them), "rootFolder" where the files are, and `failures` as
// objects {"id", "path", "reason"}. A run given a media filter also has
// "filters", the filter's stored object ({"include": [...], "exclude": [...],
// "only": "photos"}), and "filteredFiles", the listed media it left out.
nlohmann::ordered_json runJson(const RunSummary& run, const std::vector<RunFailure>& failures);

// What pixmora-export status finds about the account.
struct AccountStatus {
  bool signedIn = false;
  std::string email;                 // empty when not signed in
  std::optional<int64_t> bytesUsed;  // unknown when the service could not be asked
  std::optional<int64_t> files;
  std::string error;  // why the service could not be asked; empty when it answered
};

// pixmora-export status --json, for monitoring scripts: one object with
// these keys in this order, each present also when empty: "signedIn",
// "email" ("" when not signed in), "bytesUsed" and "files" (null when
// unknown), "error" ("" or why the account could not be read), and
// "lastRun" (the last run as runJson gives it, or null when there was none).
nlohmann::ordered_json accountStatusJson(const AccountStatus& account, const std::optional<RunSummary>& lastRun,
                                         const std::vector<RunFailure>& failures);

}  // namespace pixmora
