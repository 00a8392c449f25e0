// The runs: the runs table, one summary per export run, and run_failures,
// the files each run could not export; only the last few runs are kept.
// DB (db.h) is its handle; the tables themselves are made, and the older
// stores' runs table given its later columns, in db.cpp.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "db/connection.h"
#include "db/db.h"
#include "db/lease.h"

namespace pixmora {
namespace {

// The 27 columns stand in the order bindRun fills them, from started_at as parameter 1 to
// removals_unjudged as parameter 27. A new column has to take the same position here, in
// kUpdateRun and in bindRun, or values land in the wrong columns. The id is left out; BeginRun
// takes it from the rowid of the new row.
constexpr const char* kInsertRun =
    "INSERT INTO runs (started_at, ended_at, outcome, error, destination, root_folder, "
    "listed_files, listed_bytes, exported_files, exported_bytes, present_files, present_bytes, "
    "failed_files, not_found_files, verified_files, unverifiable_files, updated_at, owner, filters, "
    "filtered_files, moved_files, moved_bytes, removed_files, pruned_files, pruned_into, prune_held_back, "
    "removals_unjudged) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
// Parameters 1 to 27 are those of kInsertRun and the id comes last, as parameter 28, so bindRun
// serves both statements. Each of the 27 columns is overwritten, so the summary passed in must be
// complete, not just the fields that changed.
constexpr const char* kUpdateRun =
    "UPDATE runs SET started_at = ?, ended_at = ?, outcome = ?, error = ?, destination = ?, "
    "root_folder = ?, listed_files = ?, listed_bytes = ?, exported_files = ?, "
    "exported_bytes = ?, present_files = ?, present_bytes = ?, failed_files = ?, "
    "not_found_files = ?, verified_files = ?, unverifiable_files = ?, updated_at = ?, owner = ?, "
    "filters = ?, filtered_files = ?, moved_files = ?, moved_bytes = ?, removed_files = ?, pruned_files = ?, "
    "pruned_into = ?, prune_held_back = ?, removals_unjudged = ? WHERE id = ?";
// The id sits at column 18, between owner and filters. Up to owner a column's number is therefore
// its bind parameter minus one (owner: column 17, parameter 18), while from filters on the two are
// equal (19 and 19). GetLastRun reads by these numbers, so a column added in the middle shifts the
// ones after it.
constexpr const char* kLastRun =
    "SELECT started_at, ended_at, outcome, error, destination, root_folder, listed_files, "
    "listed_bytes, exported_files, exported_bytes, present_files, present_bytes, failed_files, "
    "not_found_files, verified_files, unverifiable_files, updated_at, owner, id, filters, "
    "filtered_files, moved_files, moved_bytes, removed_files, pruned_files, pruned_into, prune_held_back, "
    "removals_unjudged FROM runs ORDER BY id DESC LIMIT 1";
// Only the last few runs are of interest; older ones go as a new one starts.
constexpr int64_t kRunsKept = 10;
constexpr const char* kPruneRuns = "DELETE FROM runs WHERE id <= ?";
constexpr const char* kPruneRunFailures = "DELETE FROM run_failures WHERE run_id <= ?";
constexpr const char* kInsertRunFailure = "INSERT INTO run_failures (run_id, media_id, path, reason) VALUES(?,?,?,?)";
// Ordering by rowid gives the failures in the order they were added. SQLite takes a negative LIMIT
// as no limit at all.
constexpr const char* kRunFailures =
    "SELECT media_id, path, reason FROM run_failures WHERE run_id = ? ORDER BY rowid LIMIT ?";

// Binds the fields of `run` in the column order the run statements share,
// from parameter 1 on; gives the next free parameter.
int bindRun(Statement& stmt, const RunSummary& run) {
  stmt.bindInt64(1, run.StartedAt);
  stmt.bindInt64(2, run.EndedAt);
  stmt.bindText(3, run.Outcome);
  stmt.bindText(4, run.Error);
  stmt.bindText(5, run.Destination);
  stmt.bindText(6, run.RootFolder);
  // The ten counters take parameters 7 to 16, so their order in this array must match listed_files
  // to unverifiable_files in the SQL.
  const int64_t counters[] = {run.ListedFiles,   run.ListedBytes,      run.ExportedFiles, run.ExportedBytes,
                              run.PresentFiles,  run.PresentBytes,     run.FailedFiles,   run.NotFoundFiles,
                              run.VerifiedFiles, run.UnverifiableFiles};
  int index = 7;
  for (int64_t counter : counters) stmt.bindInt64(index++, counter);
  stmt.bindInt64(index++, run.UpdatedAt);
  stmt.bindText(index++, run.Owner);
  stmt.bindText(index++, run.Filters);
  stmt.bindInt64(index++, run.FilteredFiles);
  stmt.bindInt64(index++, run.MovedFiles);
  stmt.bindInt64(index++, run.MovedBytes);
  stmt.bindInt64(index++, run.RemovedFiles);
  stmt.bindInt64(index++, run.PrunedFiles);
  stmt.bindText(index++, run.PrunedInto);
  stmt.bindText(index++, run.PruneHeldBack);
  stmt.bindText(index++, run.RemovalsUnjudged);
  // This is 28 after the 27 fields: UpdateRun binds the id there, and BeginRun ignores it.
  return index;
}

}  // namespace

// Inserts the run, then deletes the runs that are now too old, and returns the id that UpdateRun
// and AddRunFailure need. The ID field of the summary passed in is not read.
Result<int64_t> DB::BeginRun(const RunSummary& run) {
  auto conn = PIXMORA_TRY(lease());
  int64_t id = 0;
  {
    auto stmt = PIXMORA_TRY(conn->prepare(kInsertRun));
    bindRun(stmt, run);
    if (stmt.step() != SQLITE_DONE) return std::unexpected(conn->lastError());
    // SQLite keeps the last rowid per connection, so it has to be read from the same leased
    // connection that did the insert.
    id = sqlite3_last_insert_rowid(conn->handle());
  }
  // Failures go before their runs: if the second delete fails, no failure rows are left behind for
  // a run that is already gone.
  for (const char* sql : {kPruneRunFailures, kPruneRuns}) {
    auto prune = PIXMORA_TRY(conn->prepare(sql));
    // The bound is inclusive: with a new id of 25, rows up to 15 go and the ten from 16 to 25
    // stay. For ids up to 10 the bound is zero or less and matches no run.
    prune.bindInt64(1, id - kRunsKept);
    if (prune.step() != SQLITE_DONE) return std::unexpected(conn->lastError());
  }
  return id;
}

// Rewrites the row that has run.ID. An UPDATE that matches no row also ends in SQLITE_DONE, so an
// id that was already pruned changes nothing and still counts as success.
Result<void> DB::UpdateRun(const RunSummary& run) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kUpdateRun));
  int next = bindRun(stmt, run);
  stmt.bindInt64(next, run.ID);
  if (stmt.step() != SQLITE_DONE) return std::unexpected(conn->lastError());
  return {};
}

// Adds one row per call under a lease of its own. The run id ties the row to its run:
// GetRunFailures finds it by that id, and BeginRun later prunes by it.
Result<void> DB::AddRunFailure(int64_t runID, const RunFailure& failure) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kInsertRunFailure));
  stmt.bindInt64(1, runID);
  stmt.bindText(2, failure.MediaID);
  stmt.bindText(3, failure.Path);
  stmt.bindText(4, failure.Reason);
  if (stmt.step() != SQLITE_DONE) return std::unexpected(conn->lastError());
  return {};
}

Result<std::optional<RunSummary>> DB::GetLastRun() {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kLastRun));
  int rc = stmt.step();
  // No row means that no run was ever stored: an empty optional, which callers can tell from an
  // error.
  if (rc == SQLITE_DONE) return std::optional<RunSummary>();
  if (rc != SQLITE_ROW) return std::unexpected(conn->lastError());
  sqlite3_stmt* row = stmt.get();
  // SQLite reads a NULL column as 0 here, so a number that was never stored comes out as zero.
  auto number = [row](int column) { return sqlite3_column_int64(row, column); };
  return std::optional<RunSummary>(RunSummary{
      .ID = number(18),
      .StartedAt = number(0),
      .EndedAt = number(1),
      .Outcome = columnText(row, 2),
      .Error = columnText(row, 3),
      .Destination = columnText(row, 4),
      .RootFolder = columnText(row, 5),
      .ListedFiles = number(6),
      .ListedBytes = number(7),
      .ExportedFiles = number(8),
      .ExportedBytes = number(9),
      .PresentFiles = number(10),
      .PresentBytes = number(11),
      .FailedFiles = number(12),
      .NotFoundFiles = number(13),
      .VerifiedFiles = number(14),
      .UnverifiableFiles = number(15),
      .UpdatedAt = number(16),
      .Owner = columnText(row, 17),
      .Filters = columnText(row, 19),
      .FilteredFiles = number(20),
      .MovedFiles = number(21),
      .MovedBytes = number(22),
      .RemovedFiles = number(23),
      .PrunedFiles = number(24),
      .PrunedInto = columnText(row, 25),
      .PruneHeldBack = columnText(row, 26),
      .RemovalsUnjudged = columnText(row, 27),
  });
}

// Returns at most `limit` failures of one run, the earliest first; a run without failures gives an
// empty vector.
Result<std::vector<RunFailure>> DB::GetRunFailures(int64_t runID, int64_t limit) {
  auto conn = PIXMORA_TRY(lease());
  auto stmt = PIXMORA_TRY(conn->prepare(kRunFailures));
  stmt.bindInt64(1, runID);
  stmt.bindInt64(2, limit);
  std::vector<RunFailure> failures;
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) {
    failures.push_back(RunFailure{
        .MediaID = columnText(stmt.get(), 0), .Path = columnText(stmt.get(), 1), .Reason = columnText(stmt.get(), 2)});
  }
  // The loop ends on anything but a row, so the end of the result is told from an error here; on
  // an error the rows gathered so far are dropped.
  if (rc != SQLITE_DONE) return std::unexpected(conn->lastError());
  return failures;
}

}  // namespace pixmora
