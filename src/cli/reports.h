// What the terminal exporter prints about the last export run (status),
// about checking an export on disk (verify) and about what an export would
// do (export --dry-run). Pure formatting; used by the
// command's main thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/progress.h"
#include "db/db.h"
#include "download/dry_run.h"
#include "download/verifier.h"

namespace pixmora::cli {

// "15 Dec 2026 12:01", in the machine's local time.
std::string formatWhen(int64_t millisSinceEpoch);

// What a run did, the same lines after an export and in status, each line
// after `indent` and ending in a line feed; the two middle lines only when
// they count something, the filters' only for a run given some, the last
// once the run has a root folder:
//   Downloaded now: 100 files, 1.20 MB
//   Already on disk: 12,245 files, 3.40 GB
//   No longer at the service: 3 files
//   Could not be downloaded: 1 file
//   Left out by the filters (exclude "Scans/**"): 1,200 files
//   Removed at the service: 2 files, kept      (or "moved aside", when pruned)
//   Moved into: /home/ada/Pixmora Removed ada@example.com/2026-12-16
//   Not moved: more than the limit of 100 files a run may move
//   Files are in: /home/ada/Pixmora Download ada@example.com
// The three lines about removed files only when there is something to say.
std::string runBreakdown(const RunSummary& run, std::string_view indent);

// The last run in a line, then what it did (runBreakdown) once it has
// listed the account, then its failures one per line, each ending in a
// line feed:
//   Last export: 15 Dec 2026 12:01, finished, 12,345 files, all verified
//     Downloaded now: 100 files, 1.20 MB
//     ...
//     failed: 2019/IMG 1.jpg: md5sum mismatch: ... != ...
std::string lastRunText(const RunSummary& run, const std::vector<RunFailure>& failures);

// "verifying  1,234/12,345 files  1.20 GB/3.40 GB  600 MB/s"
std::string verifyProgressLine(const VerifyProgress& progress, std::optional<double> bytesPerSecond);
// One finding as a line for a person ("wrong MD5: 2019/a.jpg (...)"), or
// nothing for a verified file, which only counts.
std::optional<std::string> findingLine(const VerifyFinding& finding);
// One finding as one JSON object: {"kind":"wrong MD5","id":...,"path":...}.
nlohmann::ordered_json findingJson(const VerifyFinding& finding);
// The totals for a person, and as the closing JSON line.
std::string verifySummaryText(const VerifyTotals& totals, double seconds);
nlohmann::ordered_json verifySummaryJson(const VerifyTotals& totals, double seconds);

// One file of a dry run as a line for a person, its paths below the root
// folder (where it would go, below the destination):
//   download: 2019/a.jpg (1.20 MB)
//   move: Trip/a.jpg -> Trip 2024/a.jpg (3.00 kB)
//   prune: Home/x.jpg (7.00 kB) -> Pixmora Removed ada@example.com/2026-12-16/Home/x.jpg
//   removed at the service: Home/x.jpg (7.00 kB, kept)
//   fail: media 6 (could not get path: ...)
std::string planLine(const PlannedFile& file);
// The same as one JSON object: {"kind":"plan","action":"move","id":"1",
// "path":"Trip 2024/a.jpg","size":3000,"from":"Trip/a.jpg"}; "from" for a
// move only, "into" for a prune only, "reason" (and no "path") for a fail.
nlohmann::ordered_json planJson(const PlannedFile& file);
// The dry run's totals for a person, each line ending in a line feed; the
// lines of failures, filters and removed files only when they count
// something:
//   Dry run: nothing was downloaded, moved or changed.
//     To download: 3 files, 12.0 kB
//     To move on disk: 2 files, 6.00 kB
//     Already on disk: 1,200 files, 3.40 GB
//     Could not be placed: 1 file
//     Left out by the filters (exclude "Scans/**"): 12 files
//     Removed at the service: 2 files, 7.00 kB, kept (export --prune moves them aside)
//     Free space: enough, needs 12.0 kB, 80.1 GB free on /media/usb
//     Files are in: /home/ada/Pixmora Download ada@example.com
// With --prune the removed files' line ends "would be moved into DIR", or
// "would not be moved: REASON"; short of room the space line reads "Free
// space: not enough free space: needs ..., ... free on ...".
std::string planSummaryText(const ExportPlan& plan);
// The totals as the closing JSON line: {"kind":"plan totals", ...}.
nlohmann::ordered_json planSummaryJson(const ExportPlan& plan);

}  // namespace pixmora::cli
