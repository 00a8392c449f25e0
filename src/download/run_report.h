// RunReport: the store's summary of one export run, kept up to date while
// the run goes on.
//
// The run makes one when it starts (the run's row is written at once, as
// "running"), tells it the listing's totals and root folder, each file's
// end and each file that failed for good, and ends it with the run's final
// record. Counters are written to the store at the end and at most every
// couple of seconds in between, never once per file; a failed file is
// written when it happens. A summary that cannot be written is logged and
// never stops the export.
//
// Threads: every member may be called from any thread (several transfers
// report at once); `mutex_` makes them take turns. The DB and the Logger
// outlive it. A report dropped without end() ends its run "stopped".
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/logger.h"
#include "db/db.h"
#include "download/status.h"

namespace pixmora {

// How one queue row ended in a run.
enum class FileOutcome {
  Downloaded,  // transferred in this run
  Present,     // already on disk under its name, kept
  NotFound,    // the service no longer has it
};

class RunReport {
 public:
  RunReport(DB& db, Logger& logger, std::string destination);
  ~RunReport();
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  // The queue's totals after the listing, and the run's root folder (a full
  // path; failures are told relative to it).
  void listed(int64_t files, int64_t bytes, const std::string& rootFolder);
  // A row done. A downloaded or present file counts as verified when the
  // service gave an MD5 sum (a file under its own name was checked when it
  // was written), otherwise as unverifiable.
  void fileDone(FileOutcome outcome, const Media& row);
  // A row that could not be exported; the run goes on without it. `path` is
  // where the file belongs (a full path), `reason` the error's text.
  void fileFailed(const Media& row, const std::string& path, const std::string& reason);
  // Ends the run with its final record: "finished" as finished (its error
  // kept, for instance "3 files could not be downloaded"), "failed" as
  // stopped when `ctx` was cancelled, else as failed with the record's error.
  void end(const Status& finalRecord, const Context& ctx);

  // The summary as it stands (for tests and the front ends).
  RunSummary summary();

  // How the run ended in words, for the final record of a run where some
  // files failed: "3 files could not be downloaded", or "" when none did.
  static std::string failedFilesError(int64_t failedFiles);

 private:
  void flushLocked(bool force);
  std::string relativeToRoot(const std::string& path) const;

  DB& db_;
  Logger& logger_;
  std::mutex mutex_;
  RunSummary run_;                                   // guarded by mutex_
  bool ended_ = false;                               // guarded by mutex_
  std::chrono::steady_clock::time_point lastFlush_;  // guarded by mutex_
};

// The identity of this process as RunSummary::Owner holds it: the boot, the
// process id and the process's start time, so that a reused process id
// never passes for the process that began a run.
std::string thisProcessOwner();
// Whether the process named by `owner` is still alive on this machine.
bool ownerIsAlive(const std::string& owner);

// The last run of the store as a reader should see it: a run left
// "running" by a process that has died reads "stopped", ended when it was
// last written.
Result<std::optional<RunSummary>> lastRunOf(DB& db);

// Milliseconds since the epoch, now.
int64_t nowMillis();

}  // namespace pixmora
