// DownloadManager: the export engine's front, holding the run slot.
//
// Start() takes the slot and runs one export on a task of its own, handing
// back that run's stream of Status records; Stop() cancels the run and frees
// the slot; Clear() does the same and empties the queue. The slot stays
// taken after a run ends by itself, until Stop() or Clear().
//
// A run keeps up to ExportOptions::transfers files going at once, on a
// pool of threads, and fewer for a while when the service answers 429 or
// 503 (TransferLimit); with ExportOptions::bytesPerSecond, they share one
// bandwidth limit (BandwidthLimit). The run task itself lists
// (AccountListing), walks the queue (QueueWalk), decides every name and
// folder in queue order, makes the folders, and counts each file as its
// transfer ends, in the order they end.
//
// A file that fails for good (a wrong MD5 after a whole fresh download, 403,
// 410, a name the file system refuses, a request still failing after its
// retries) is logged, counted as done and skipped; the run then finishes
// with "N files could not be downloaded". What ends a run: the sign-in
// refused, the listing failing or staying short of the service's count
// (listed again once first), the destination gone, unwritable or no longer
// the folder it was (a drive unplugged), a full disk, a cancel. A file the
// service answers 404 for is counted as no longer at the service; a copy
// already on disk stays as it is. Files of media a whole listing no longer
// holds are reported once every file is done, and moved into the Removed
// folder when asked and the guards allow (RemovedMedia). While it works, a
// run holds the store's lock.
//
// Before its first transfer a run looks at what of the queue is on disk
// (QueueSurvey): when the rest does not fit in the destination's free
// space it ends at once, downloading nothing, with "not enough free space:
// needs X, Y free on MOUNT-POINT" (FreeSpace); a full disk met later ends
// it with the same words, figured anew. A row the survey found whole where
// it is placed is counted without another look, unless checksums are asked
// for.
//
// The run begins as its dry run does (RunStart). The destination is opened
// once (Destination) and every folder and file is made relative to it.
// Each file's own work, from the look at what is on disk to its rename, is
// FileDownload's, on the pool's threads: a file is written under a partial
// name, which a stopped run leaves for the next one to go on from; once it
// is whole and checked, it waits for a flush of the file system shared
// with the files written meanwhile (FlushBatches, on a thread of its own)
// before it takes its final name and is counted. The folders' entries are
// flushed once the transfers have ended, before the run stores its summary
// or tells how it ended: a file the run counted stays on disk after a power
// cut. A run that only finds files flushes once at its end all the same:
// an earlier run killed before its last flush may have left them unflushed.
//
// Threads: Start, Stop and Clear may come from any thread; `lock` makes them
// take turns. Each run task first waits for the run before it to end, so
// two runs never work at once. The manager owns the newest run task (which
// owns the one before it) and joins it when destroyed. API, DB,
// directoriesRepo and Logger must outlive the manager.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api/api.h"
#include "common/context.h"
#include "common/logger.h"
#include "db/db.h"
#include "db/store_lock.h"
#include "download/export_options.h"
#include "download/naming/directories.h"
#include "download/report/status.h"
#include "download/sync/queue_survey.h"

namespace pixmora {

class DownloadManager {
 public:
  // `storeLock`, when given, is held by every run while it works.
  DownloadManager(API& api, DB& db, directoriesRepo& directories, Context mainCtx, Logger& logger,
                  StoreLock* storeLock = nullptr);
  ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // The new run's stream, or nullptr when the slot is taken.
  std::shared_ptr<StatusStream> Start(const std::string& destination, ExportOptions options = {});
  void Stop();
  Result<void> Clear();

  // How a run learns whether the destination takes "A" and "a" for one
  // name; by default a probe file. For tests, on machines that cannot mount
  // such a file system. Call before the first Start.
  using CaseProbe = std::function<Result<bool>(const std::string& destination)>;
  void setCaseProbe(CaseProbe probe) { caseProbe_ = std::move(probe); }

 private:
  struct Run;
  // Why a run ends before its queue does: the phrase its failed record
  // begins with, and the cause.
  struct RunEnd {
    std::string phrase;
    Error cause;
  };

  std::optional<Context> startDownloadContext();
  void stopLocked();
  void innerStart(const Context& ctx, StatusStream& stream, const std::string& destination,
                  const ExportOptions& options);
  // Looks at what of the queue is on disk already, and ends the run with
  // ErrNotEnoughSpace when the rest does not fit on the destination.
  Result<void> surveyQueue(Run& run);
  // After a full disk: the error telling what the run still needs, when it
  // does not fit in what is left.
  std::optional<Error> spaceStillNeeded(Run& run);
  // Where the survey looks for the files of media given no path yet.
  static QueueSurvey::LikelyPath likelyPaths(Run& run);
  // The media the run's filter keeps: only those need room.
  static QueueSurvey::Taken takenByTheRun(Run& run);
  Result<void> resolveFolders(Run& run);
  // The queue's rows, each to its end; what ended the run early, if anything.
  std::optional<RunEnd> transferAll(Run& run);
  // Names the row and makes its folder, on the run task, then hands it to
  // the pool (true); a row that cannot be placed is counted as failed at
  // once, one the run's filter leaves out is only named (false), and one
  // whose file the survey found whole is counted as present (false). An
  // error ends the run.
  Result<bool> startTransfer(Run& run, QueuedMedia queued);
  // Counts a row that could not be exported; the run goes on without it.
  Result<void> countFailed(Run& run, const Media& row, const std::string& path, const std::string& reason,
                           int64_t held);

  API& api_;
  DB& db_;
  directoriesRepo& directories_;
  Context mainCtx_;
  Logger& logger_;
  StoreLock* storeLock_;
  CaseProbe caseProbe_;  // none: the probe file, in the run's Destination

  std::mutex lock_;
  std::optional<Context> downloadCtx_;  // guarded by lock: the slot's run, cancelled by Stop
  std::jthread lastRun_;                // guarded by lock: the newest run task
};

}  // namespace pixmora
