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
// bandwidth limit (BandwidthLimit). The run task itself lists (AccountListing), decides every name and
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
// The destination is opened once (Destination) and every folder and file
// is made relative to it. A file is written under a partial name, which a
// stopped run leaves for the next one to go on from (with Range, and
// If-Range naming the validator the store keeps for it); once it
// is whole and checked, it waits for a flush of the file system shared
// with the files written meanwhile (FlushBatches, on a thread of its own)
// before it takes its final name and is counted. The folders' entries are
// flushed once the transfers have ended, before the run stores its summary
// or tells how it ended: a file the run counted stays on disk after a power
// cut. Files the survey found were there before the run, so a run (or a
// stretch of one) that only finds files flushes nothing.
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
#include "download/hashing/counting_writer.h"
#include "download/disk/destination.h"
#include "download/disk/file_writer.h"
#include "download/naming/export_paths.h"
#include "download/sync/media_filter.h"
#include "download/sync/removed_media.h"
#include "download/sync/queue_survey.h"
#include "download/report/run_report.h"
#include "download/naming/directories.h"
#include "download/report/status.h"

namespace pixmora {

class ProgressTask;

// How a run treats what it finds on disk, and how hard it works the link.
struct ExportOptions {
  static constexpr int kDefaultTransfers = 8;
  static constexpr int kMostTransfers = 32;

  // A file already there with the expected size is kept only when its MD5
  // sum matches the service's too; otherwise it is downloaded again.
  bool checksum = false;
  // Files transferred at once (1 to kMostTransfers), and folders looked up
  // at once; nothing: the run starts from kDefaultTransfers and finds how
  // many the link pays for. Names never depend on it: they are given in
  // queue order.
  std::optional<int> transfers;
  // Bytes per second all the run's transfers receive together; 0: as fast
  // as the link goes.
  int64_t bytesPerSecond = 0;
  // Each file's bytes are flushed before it takes its name, and the folders'
  // entries before the run reports its end. Off only in the benchmark, to
  // measure what durability costs; no front end turns it off.
  bool durable = true;
  // A run finding its count keeps it where the machine's processors are
  // busy already. Off only in tests of the search on links the tests make,
  // where a loaded machine (a sanitizer, other tests) would decide instead
  // of the link; no front end turns it off.
  bool mindProcessors = true;
  // The media the run takes; the others are named as ever (so that names
  // never depend on it) but neither fetched nor counted, and the run's
  // totals are those of the media it keeps.
  MediaFilter filter;
  // Files of media the service no longer lists are moved into the Removed
  // folder at the end of the run (RemovedMedia), at most `maxPrune` of
  // them; they are reported either way.
  bool prune = false;
  int64_t maxPrune = PruneGuards::kDefaultMaxPrune;
};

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
  // The probe file's answer for `dir`, made in the folder it names.
  static Result<bool> ignoresCase(const Destination& dir);
  static Result<bool> ignoresCase(const std::string& dir);

 private:
  struct Run;
  struct Transfer;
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
  // On a thread of the pool. How the row's file ended, or nothing when it
  // failed for good (with transfer.reason told); an error ends the run.
  Result<std::optional<FileOutcome>> exportFile(Run& run, Transfer& transfer);
  // On the flushes' thread, for a file exportFile left written whole: its
  // rename once `flushed`, and its way back to the run task.
  void nameAfterFlush(Run& run, std::shared_ptr<Transfer> transfer, const Result<void>& flushed);
  // What a transfer goes on from: bytes its partial file already holds, fed
  // to `hash`; all of the file's only when they match its MD5.
  struct Carried {
    int64_t bytes = 0;
    Md5 hash;
  };
  // On a thread of the pool: what of the partial file in `file` (left by a
  // run that was stopped or killed) the transfer goes on from; the rest of
  // it, or all of it, is cut away. Reads the validator the store holds for
  // the media into `transfer`.
  Result<Carried> carryOver(Run& run, Transfer& transfer, FileWriter& file);
  // Whether a transfer that ended with `err` (a stop; a failure of the link
  // that outlasted the retries, for a partial file an earlier run left)
  // leaves its partial file for the next run: when it holds bytes that an
  // MD5 or a validator can vouch for.
  static bool keepsPartial(const Destination& destination, const Transfer& transfer, const Error& err);
  // The validator of `answer`, which starts or continues the transfer's
  // file, kept in the store for a later run.
  void noteValidator(Transfer& transfer, const HttpResponseHead& answer);
  // The store's validator for the transfer's media goes with its partial file.
  void forgetValidator(Transfer& transfer);
  Result<void> downloadFileWithCounter(Run& run, Transfer& transfer, FileWriter& file, Carried carried);
  Result<void> receive(Run& run, Transfer& transfer, FileWriter& file, CounterWriter& counter, bool& whole);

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
