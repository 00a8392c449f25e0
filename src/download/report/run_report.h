// RunReport: the store's summary of one export run, kept up to date while
// the run goes on.
//
// The run makes one when it starts (the run's row is written at once, as
// "running"), tells it the listing's totals and root folder, each file's
// end and each file that failed for good, and ends it with the run's final
// record. Counters are written to the store at the end and, while the run
// goes on, at least every 10 seconds and every 1,000 files, each time in
// one UPDATE; never once per file. A failed file is written when it
// happens, as is a media the service answered 404 for (DB::AddGoneMedia).
// A summary that cannot be written is logged and never stops the export.
//
// Threads: every member may be called from any thread (several transfers
// report at once); `mutex_` makes them take turns. A thread of its own
// writes the counters when no file has ended for a while (a long video);
// it is joined before the report goes. The DB and the Logger outlive it. A
// report dropped without end() ends its run "stopped".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include "common/context.h"
#include "common/logger.h"
#include "db/db.h"
#include "download/sync/removed_media.h"
#include "download/report/status.h"

namespace pixmora {

// How one queue row ended in a run.
enum class FileOutcome {
  Downloaded,  // transferred in this run
  Present,     // already on disk under its name, kept
  Moved,       // already on disk at the path it had before, moved to its own
  NotFound,    // the service no longer has it
};

class RunReport {
 public:
  // `filters`: the run's MediaFilter as stored (toJson), "" for none.
  RunReport(DB& db, Logger& logger, std::string destination, std::string filters = "");
  ~RunReport();
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  // The queue's totals after the listing, of the media the run's filter
  // keeps, and the run's root folder (a full path; failures are told
  // relative to it); `filteredFiles` the media the filter leaves out.
  void listed(int64_t files, int64_t bytes, const std::string& rootFolder, int64_t filteredFiles = 0);
  // A row done. A downloaded, present or moved file counts as verified when the
  // service gave an MD5 sum (a file under its own name was checked when it
  // was written), otherwise as unverifiable. A row not found is remembered
  // as no longer at the service until the service gives it again.
  void fileDone(FileOutcome outcome, const Media& row);
  // A row that could not be exported; the run goes on without it. `path` is
  // where the file belongs (a full path), `reason` the error's text.
  void fileFailed(const Media& row, const std::string& path, const std::string& reason);
  // What became of the files of media removed at the service.
  void removed(const RemovedOutcome& outcome);
  // Why no file was judged removed at the service in this run.
  void removalsUnjudged(const std::string& reason);
  // Ends the run with its final record: "finished" as finished (its error
  // kept, for instance "3 files could not be downloaded"), "failed" as
  // stopped when `ctx` was cancelled, else as failed with the record's error.
  void end(const Status& finalRecord, const Context& ctx);

  // Called before each write of the counters while the run goes on, so that
  // the files they count are on disk before the store says so (the run sets
  // its destination's flush). Set it to nullptr before what it uses goes.
  void setBeforeWrite(std::function<void()> beforeWrite);

  // The summary as it stands (for tests and the front ends).
  RunSummary summary();

  // How the run ended in words, for the final record of a run where some
  // files failed: "1 file could not be downloaded", "3 files could not be
  // downloaded", or "" when none did.
  static std::string failedFilesError(int64_t failedFiles);
  // The same with the files the service answered 404 for: "1 file is no
  // longer at the service", "2 files are no longer at the service", or "3
  // files could not be downloaded, 2 are no longer at the service"; "" when
  // every file is there.
  static std::string finishedError(int64_t failedFiles, int64_t notFoundFiles);

 private:
  void flushLocked(bool force);
  // The store forgets `id` as a media gone from the service.
  void serviceHasLocked(const std::string& id);
  void flushWhileQuiet(std::stop_token stop);
  std::string relativeToRoot(const std::string& path) const;

  DB& db_;
  Logger& logger_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  RunSummary run_;                                   // guarded by mutex_
  bool ended_ = false;                               // guarded by mutex_
  std::chrono::steady_clock::time_point lastFlush_;  // guarded by mutex_
  int64_t filesAtLastFlush_ = 0;                     // guarded by mutex_: rows counted then
  bool unwritten_ = false;                           // guarded by mutex_: counted since then
  std::unordered_set<std::string> gone_;             // guarded by mutex_: as the store had them at the start
  std::function<void()> beforeWrite_;                // guarded by mutex_
  std::jthread flusher_;                             // last: it uses everything above
};

// The identity of this process as RunSummary::Owner holds it: the boot, the
// process id and the process's start time, so that a reused process id
// never passes for the process that began a run.
std::string thisProcessOwner();
// Whether the process named by `owner` is still alive on this machine.
bool ownerIsAlive(const std::string& owner);

// The last run of the store as a reader should see it: a run left
// "running" by a process that has died (killed, crashed, the machine went
// down) reads kInterrupted, ended when it was last written. The store
// itself keeps "running".
Result<std::optional<RunSummary>> lastRunOf(DB& db);

// What the store keeps of the exports made into each destination: the
// filters of the last one (MediaFilter's stored form, "" for the whole
// account), so that a check of that destination looks for what that export
// took, whatever was exported elsewhere since. Destinations are told apart
// by their absolute, normal path.
Result<void> recordExportInto(DB& db, const std::string& destination, const std::string& filters);
// The filters of the last export made into `destination`; nothing when the
// store holds none for it (an export made by an earlier version counts when
// it is the last run, made into it).
Result<std::optional<std::string>> filtersOfExportInto(DB& db, const std::string& destination);
// The outcome lastRunOf gives such a run: "interrupted", which readers word
// "ended unexpectedly".
inline constexpr const char* kInterrupted = "interrupted";

// Milliseconds since the epoch, now.
int64_t nowMillis();

}  // namespace pixmora
