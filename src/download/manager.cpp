#include "download/manager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <unordered_set>
#include <vector>

#include "download/account_listing.h"
#include "download/disk/case_folding.h"
#include "download/disk/flush_ahead.h"
#include "download/disk/flush_batches.h"
#include "download/disk/free_space.h"
#include "download/file_download.h"
#include "download/hashing/hash_lanes.h"
#include "download/naming/file_names.h"
#include "download/queue_walk.h"
#include "download/report/progress_task.h"
#include "download/run_start.h"
#include "download/sync/move_plan.h"
#include "download/transfer/bandwidth_limit.h"
#include "download/transfer/processor_ticks.h"
#include "download/transfer/transfer_limit.h"
#include "download/transfer/transfer_pool.h"

namespace pixmora {
// Flushes of the destination start this far apart at the least while
// transfers go on: more than a flush takes on a fast disk, so that each
// covers many small files, and little next to a file's transfer.
constexpr std::chrono::milliseconds kFlushGap(50);

// What one run carries from file to file.
struct DownloadManager::Run {
  Context ctx;
  // The transfers' own: cancelled when one of them ends the run, so that
  // the others end at once too.
  Context transfersCtx;
  StatusStream& stream;
  Destination destination;
  ExportOptions options;
  RunReport& report;
  ProgressTask progress;
  ExportPaths paths;
  RowFilter& rows;
  MovePlan moves;
  TransferLimit limit;
  std::unique_ptr<BandwidthLimit> bandwidth;    // none without a limit
  std::unordered_set<std::string> madeFolders;  // as many as the account has folders
  int64_t failedFiles = 0;
  bool transfersBegan = false;
  QueueSurvey survey;  // what was on disk before the transfers began
  // Rows back from the pool, counted: what may have changed the files
  // below the destination. Read by the report's thread too.
  std::atomic<uint64_t> rowsFromPool = 0;

  // Transfers that ended, in the order they ended, for the run task.
  std::mutex endedMutex;
  std::condition_variable ended;
  std::deque<std::shared_ptr<Transfer>> endedTransfers;  // guarded by endedMutex

  // Keeps the disk flushing while large files arrive.
  FlushAhead flushAhead{[this] { return destination.flush(); }};
  // Large files' MD5, side by side; none where the processor cannot.
  std::unique_ptr<HashLanes> lanes = HashLanes::available() ? std::make_unique<HashLanes>() : nullptr;
  // Each file's own work, on the pool's threads and the flushes'; made
  // once the run's parts are in place.
  std::optional<FileDownload> files;
  // Files written whole wait here for a flush before their renames.
  FlushBatches flushes{[this] { return destination.flush(); }, kFlushGap};
  TransferPool pool;  // last: its threads end before what they use goes

  // From the pool's thread or the flushes', once done with `transfer`.
  void handBack(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard endedLock(endedMutex);
      endedTransfers.push_back(std::move(transfer));
    }
    ended.notify_one();
  }
};

DownloadManager::DownloadManager(API& api, DB& db, directoriesRepo& directories, Context mainCtx, Logger& logger,
                                 StoreLock* storeLock)
    : api_(api),
      db_(db),
      directories_(directories),
      mainCtx_(std::move(mainCtx)),
      logger_(logger),
      storeLock_(storeLock) {}

DownloadManager::~DownloadManager() {
  std::jthread last;
  {
    std::lock_guard guard(lock_);
    stopLocked();
    last = std::move(lastRun_);
  }
  // `last` joins here, and each run task joins the one before it.
}

std::optional<Context> DownloadManager::startDownloadContext() {
  if (downloadCtx_) return std::nullopt;
  downloadCtx_ = mainCtx_.child();
  return downloadCtx_;
}

std::shared_ptr<StatusStream> DownloadManager::Start(const std::string& destination, ExportOptions options) {
  std::lock_guard guard(lock_);
  auto ctx = startDownloadContext();
  if (!ctx) return nullptr;
  auto stream = std::make_shared<StatusStream>();
  lastRun_ = std::jthread([this, ctx = *ctx, stream, destination, options, previous = std::move(lastRun_)]() mutable {
    // A cancelled run may still be ending: let it finish first.
    if (previous.joinable()) previous.join();
    innerStart(ctx, *stream, destination, options);
  });
  return stream;
}

void DownloadManager::stopLocked() {
  if (downloadCtx_) {
    downloadCtx_->cancel();
    downloadCtx_.reset();
  }
}

void DownloadManager::Stop() {
  std::lock_guard guard(lock_);
  stopLocked();
}

Result<void> DownloadManager::Clear() {
  std::lock_guard guard(lock_);
  stopLocked();
  return db_.DeleteMedia();
}

void DownloadManager::innerStart(const Context& ctx, StatusStream& stream, const std::string& destination,
                                 const ExportOptions& options) {
  std::optional<RunReport> recorded;
  auto fail = [&](std::string_view message, const Error& err) {
    Status failed{.Stage = RunStage::Failed, .Error = std::string(message) + err.message()};
    if (recorded) recorded->end(failed, ctx);
    stream.offer(failed, ctx);
    stream.close();
  };

  // Held for the whole run: another program exporting into the same store
  // would write the same partial files. A start refused for it is no run of
  // its own: the store's last run stays the one that holds it.
  auto started = RunStart::begin(ctx, api_, storeLock_, destination, "the export");
  if (!started && is(started.error(), ErrStoreInUse)) return fail("", started.error());
  recorded.emplace(db_, logger_, destination, options.filter.toJson());
  RunReport& report = *recorded;
  if (!started) return fail("", started.error());
  Destination& opened = started->destination;
  // What this export takes, for a later check of this destination.
  if (auto noted = recordExportInto(db_, destination, options.filter.toJson()); !noted) {
    logger_.warning("could not record the filters of the export into " + destination + ": " + noted.error().message());
  }
  auto listed = AccountListing(api_, db_).list(ctx, started->mediaCount, stream);
  if (!listed) {
    // Without a whole listing, no file can be told removed at the service.
    if (options.prune && !ctx.done()) {
      std::string reason = "the listing of the account was not whole";
      logger_.error(RemovedMedia::heldBackLine(0, reason));
      report.removed(RemovedOutcome{.heldBack = reason});
    }
    return fail("could not download media: ", listed.error());
  }
  // What this run exports: the media its filter keeps, decided by the
  // folders' names at the service.
  RowFilter rows(options.filter, directories_);
  auto totals = rows.totals(ctx, db_);
  if (!totals) return fail("could not get download stats: ", totals.error());
  auto email = signedInEmail(db_);
  if (!email) return fail("", email.error());

  auto folds = caseProbe_ ? caseProbe_(destination) : CaseFolding::probe(opened);
  if (!folds) {
    return fail("could not start the export: ", endsTheRun(opened, folds.error()).value_or(folds.error()));
  }
  auto paths = ExportPaths::open(directories_, destination, rootFolderName(*email), *folds,
                                 PathRecords{.store = &db_, .write = true});
  std::string removedFolder = removedFolderFor(*email, *folds);
  if (!paths) return fail("could not keep track of file names: ", paths.error());
  report.listed(totals->kept.Files, totals->kept.Bytes, paths->rootFolderPath(), totals->leftOut);

  Status running{.Stage = RunStage::Downloading,
                 .Error = "",
                 .DownloadedFiles = 0,
                 .TotalFiles = totals->kept.Files,
                 .DownloadedBytes = 0,
                 .TotalBytes = totals->kept.Bytes};
  stream.offer(running, ctx);

  // Given no count, the run finds its own from the default up.
  int transfers =
      std::clamp(options.transfers.value_or(ExportOptions::kDefaultTransfers), 1, ExportOptions::kMostTransfers);
  int most = options.transfers ? transfers : ExportOptions::kMostTransfers;
  const std::string rootFolder = paths->rootFolder();
  Run run{.ctx = ctx,
          .transfersCtx = ctx.child(),
          .stream = stream,
          .destination = std::move(opened),
          .options = options,
          .report = report,
          .progress = {stream, ctx, running},
          .paths = std::move(*paths),
          .rows = rows,
          .moves = {rootFolder, options.checksum, logger_},
          .limit = options.transfers
                       ? TransferLimit(transfers, logger_)
                       : TransferLimit(transfers, most, logger_,
                                       options.mindProcessors ? TransferGrowth::ReadProcessors(ProcessorTicks::read)
                                                              : TransferGrowth::ReadProcessors()),
          .bandwidth = options.bytesPerSecond > 0 ? std::make_unique<BandwidthLimit>(options.bytesPerSecond) : nullptr,
          .pool = TransferPool(static_cast<size_t>(most))};
  run.files.emplace(FileDownload::Parts{.api = api_,
                                        .db = db_,
                                        .logger = logger_,
                                        .ctx = run.transfersCtx,
                                        .destination = run.destination,
                                        .options = run.options,
                                        .moves = run.moves,
                                        .progress = run.progress,
                                        .limit = run.limit,
                                        .flushAhead = run.flushAhead,
                                        .lanes = run.lanes.get(),
                                        .bandwidth = run.bandwidth.get()});

  // The counters the store keeps while the run goes on count only files
  // whose names are on disk too.
  struct FlushBeforeEachWrite {
    RunReport& report;
    ~FlushBeforeEachWrite() { report.setBeforeWrite(nullptr); }
  } flushBeforeEachWrite{report};
  // Files the survey found were on disk before the run: a stretch of them
  // alone flushes nothing.
  if (options.durable) {
    report.setBeforeWrite([&run, flushedAt = uint64_t{0}]() mutable {
      uint64_t counted = run.rowsFromPool.load();
      if (counted == flushedAt) return;
      (void)run.destination.flush();
      flushedAt = counted;
    });
  }

  if (auto resolved = resolveFolders(run); !resolved) return fail("failed to download: ", resolved.error());
  if (auto surveyed = surveyQueue(run); !surveyed) return fail("", surveyed.error());
  // Every file goes below the root folder: one that cannot be made (a file
  // of that name in the way) ends the run once, rather than every file.
  if (totals->kept.Files > 0) {
    if (auto made = run.destination.makeFolders(rootFolder); !made) {
      Error cause = Error::wrap("could not create the export folder " + run.paths.rootFolderPath(), made.error());
      return fail("failed to download: ", endsTheRun(run.destination, made.error()).value_or(cause));
    }
  }
  auto ended = transferAll(run);
  // A full disk ends the run with what it still needs, as the check before it would have.
  if (ended && is(ended->cause, ErrNoSpace)) {
    if (auto shortfall = spaceStillNeeded(run)) ended = RunEnd{"", *shortfall};
  }
  if (!ended) run.moves.removeEmptiedFolders(run.destination);
  // However the run ends, what it counted is on disk before it says so:
  // each file's bytes were flushed before its rename, the folders' entries
  // (the renames, the new folders) are flushed here. A run that only found
  // files flushes too: the run before it may have been killed before its
  // own last flush, leaving files it named that never reached the disk.
  if (options.durable) {
    if (auto flushed = run.destination.flush(); !flushed && !ended) {
      ended = RunEnd{"failed to download: ", flushed.error()};
    }
  }
  // A drive taken away after the last rename took the files with it.
  if (auto same = run.destination.check(); !same && !ended) ended = RunEnd{"failed to download: ", same.error()};
  if (ended) return fail(ended->phrase, ended->cause);

  // Every file is done: what the listing no longer holds is told, and
  // moved aside when asked and safe; after a listing that did not settle,
  // a media missing from it may well be live, so nothing is told.
  if (!listed->settled) {
    std::string reason(Listed::kUnsettled);
    logger_.warning("no file is judged removed at the service: " + reason);
    if (options.prune) logger_.error(RemovedMedia::heldBackLine(0, reason));
    report.removalsUnjudged(reason);
    if (options.prune) report.removed(RemovedOutcome{.heldBack = reason});
  } else {
    RemovedMedia removed(db_, run.destination, run.paths.rootFolder(), removedFolder, logger_);
    auto settled = removed.settle(options.prune,
                                  PruneGuards{.failedFiles = run.failedFiles,
                                              .listedFiles = totals->kept.Files,
                                              .maxPrune = options.maxPrune,
                                              .maxPercent = options.maxPrunePercent},
                                  RemovedMedia::today());
    if (!settled) return fail("failed to move files removed at the service: ", settled.error());
    report.removed(*settled);
  }

  Status finished = run.progress.completed();
  finished.Stage = RunStage::Finished;
  finished.Error = RunReport::finishedError(run.failedFiles, report.summary().NotFoundFiles);
  report.end(finished, ctx);
  stream.offer(finished, ctx);
  stream.close();
}

QueueSurvey::LikelyPath DownloadManager::likelyPaths(Run& run) {
  return [&run](const QueuedPath& queued) {
    return run.paths.likelyPath(run.ctx, queued.DirectoryID, queued.Filename, queued.MediaID);
  };
}

QueueSurvey::Taken DownloadManager::takenByTheRun(Run& run) {
  return [&run](const QueuedPath& queued) {
    return run.rows.keeps(run.ctx, Media{.ID = queued.MediaID,
                                         .DirectoryID = queued.DirectoryID,
                                         .Filename = queued.Filename,
                                         .Size = queued.Size,
                                         .DownloadURL = "",
                                         .PlaybackURL = queued.PlaybackURL,
                                         .MD5Sum = ""});
  };
}

Result<void> DownloadManager::surveyQueue(Run& run) {
  auto survey = QueueSurvey::take(db_, run.destination, run.ctx, likelyPaths(run), takenByTheRun(run));
  if (!survey) return std::unexpected(Error::wrap("failed to download", survey.error()));
  run.survey = std::move(*survey);
  // A file system that cannot tell its room is not held against the run.
  if (auto fits = checkFreeSpace(run.destination, run.survey.bytesToFetch()); !fits) {
    if (is(fits.error(), ErrNotEnoughSpace)) return fits;
    logger_.warning("could not tell the free space of " + run.destination.path() + ": " + fits.error().message());
  }
  return {};
}

std::optional<Error> DownloadManager::spaceStillNeeded(Run& run) {
  auto survey = QueueSurvey::take(db_, run.destination, mainCtx_, likelyPaths(run), takenByTheRun(run));
  if (!survey) return std::nullopt;
  auto fits = checkFreeSpace(run.destination, survey->bytesToFetch());
  if (fits || !is(fits.error(), ErrNotEnoughSpace)) return std::nullopt;
  return fits.error();
}

Result<void> DownloadManager::resolveFolders(Run& run) {
  auto ids = PIXMORA_TRY(db_.GetDirectoryIDs());
  // Folders renamed or moved at the service since the last run take their
  // new paths, and their files are moved there (MovePlan).
  directories_.Clear();
  return run.paths.resolveFolders(run.ctx, ids,
                                  [&](const Error& err) { return endsTheRun(run.destination, err).has_value(); });
}

std::optional<DownloadManager::RunEnd> DownloadManager::transferAll(Run& run) {
  std::optional<RunEnd> ending;
  auto endWith = [&](std::string phrase, Error cause) {
    if (ending) return;
    ending = RunEnd{std::move(phrase), std::move(cause)};
    run.transfersCtx.cancel();
  };
  size_t underWay = 0;  // on the pool
  size_t flushing = 0;  // written, waiting for their flush and rename
  QueueWalk walk(db_);
  auto row = walk.next();
  while (true) {
    // As many rows as the limit allows are under way; names are given here,
    // in queue order, whatever order the transfers end in. One at a time, a
    // file is also counted before the next one begins, as it always was.
    auto busy = [&] { return underWay + (run.limit.current() == 1 ? flushing : 0); };
    // A few more wait on the pool's queue, so that a transfer that ends
    // finds the next file there rather than waiting for this task.
    auto room = [&] {
      auto current = static_cast<size_t>(run.limit.current());
      return current == 1 ? current : current + current / 2;
    };
    run.pool.setRunning(static_cast<size_t>(run.limit.current()));
    while (!ending && busy() < room()) {
      if (!row) {
        endWith("could not download file: ", row.error());
        break;
      }
      if (!row->has_value()) break;
      QueuedMedia current = std::move(**row);
      row = walk.next();
      auto started = startTransfer(run, std::move(current));
      if (!started) {
        endWith("failed to download: ", started.error());
      } else if (*started) {
        ++underWay;
      }
    }
    if (underWay == 0 && flushing == 0) break;

    // With nothing more to start until the flush is done, or no more rows,
    // the gap between flushes would only hold the run up.
    bool waiting = ending || underWay == 0 || (row && !row->has_value());
    if (waiting && flushing > 0) run.flushes.hurry();
    // The completion records are posted: the run task never waits for the
    // consumer to take one, so a cancel is looked for here.
    if (auto stopped = run.ctx.err()) endWith("failed to download: ", *stopped);
    std::shared_ptr<Transfer> transfer;
    {
      std::unique_lock endedLock(run.endedMutex);
      run.ended.wait(endedLock, [&] { return !run.endedTransfers.empty(); });
      transfer = std::move(run.endedTransfers.front());
      run.endedTransfers.pop_front();
    }
    if (transfer->leg == Transfer::Leg::Flushed) {
      --flushing;
    } else {
      --underWay;
    }
    // Off the pool, so that the next transfer starts meanwhile; whole and
    // checked, it takes its name even when the run is ending.
    if (transfer->leg == Transfer::Leg::ToFlush) {
      transfer->leg = Transfer::Leg::Flushed;
      ++flushing;
      run.flushes.add([&run, transfer](const Result<void>& flushed) {
        run.files->nameAfterFlush(*transfer, flushed);
        run.handBack(transfer);
      });
      continue;
    }
    if (ending) continue;  // the others are only waited for
    if (!transfer->outcome) {
      endWith("failed to download: ", transfer->outcome.error());
      continue;
    }
    run.rowsFromPool.fetch_add(1);
    Result<void> counted;
    const Media& done = transfer->row;
    if (!*transfer->outcome) {
      counted = countFailed(run, done, transfer->place.file, transfer->reason, transfer->held);
    } else {
      FileOutcome outcome = **transfer->outcome;
      if (outcome != FileOutcome::Present && outcome != FileOutcome::Moved) {
        run.limit.succeeded(transfer->generation, done.Size, transfer->received);
      }
      run.report.fileDone(outcome, done);
      counted = run.progress.complete(transfer->held, done.Size);
    }
    if (!counted) endWith("failed to download: ", counted.error());
  }
  if (ending) {
    (void)run.progress.settle();
    return ending;
  }
  if (auto told = run.progress.tellFound(); !told) return RunEnd{"failed to download: ", told.error()};
  if (auto settled = run.progress.settle(); !settled) return RunEnd{"failed to download: ", settled.error()};
  return std::nullopt;
}

Result<bool> DownloadManager::startTransfer(Run& run, QueuedMedia queued) {
  Media row = std::move(queued.Row);
  auto place = run.paths.place(run.ctx, row, queued.Recorded);
  // Left out by the filter, it was named all the same, so that every name
  // comes out as in a run without one.
  if (!run.rows.keeps(run.ctx, row)) {
    if (!place && endsTheRun(run.destination, place.error())) return std::unexpected(place.error());
    return false;
  }
  if (!place) {
    if (endsTheRun(run.destination, place.error())) return std::unexpected(place.error());
    PIXMORA_CHECK(countFailed(run, row, "", place.error().message(), 0));
    return false;
  }
  // Found whole where it belongs by the survey: counted without another look.
  if (!run.options.checksum && run.survey.foundWhole(row, place->relativeFile)) {
    logger_.debug("Checking integrity of existing file " + place->file + ": OK");
    run.report.fileDone(FileOutcome::Present, row);
    PIXMORA_CHECK(run.progress.completeFound(row.Size));
    return false;
  }
  // A folder made once in this run is not looked at again for every file;
  // should it vanish meanwhile, opening the file makes it anew.
  if (!run.madeFolders.contains(place->folder)) {
    if (auto made = makeFolder(run.destination, *place); !made) {
      if (auto ending = endsTheRun(run.destination, made.error())) return std::unexpected(*ending);
      PIXMORA_CHECK(countFailed(run, row, place->file, made.error().message(), 0));
      return false;
    }
    run.madeFolders.insert(place->folder);
  }

  auto transfer = std::make_shared<Transfer>();
  transfer->row = std::move(row);
  transfer->place = std::move(*place);
  // A 429 cuts the count once for the transfers sent off together: queued
  // ones count as sent.
  transfer->era = run.limit.era();
  if (!run.transfersBegan) {
    run.transfersBegan = true;
    run.limit.began();
  }
  run.pool.submit([&run, transfer]() mutable {
    // Queued behind others, it may find the run ending: the disk is then
    // left as it is.
    if (auto stopped = run.transfersCtx.err()) {
      transfer->outcome = std::unexpected(*stopped);
    } else {
      // Stamped as it begins, not as it was queued: a count is judged by
      // the transfers that ran under it.
      transfer->generation = run.limit.generation();
      transfer->outcome = run.files->exportFile(*transfer);
    }
    transfer->received = std::chrono::steady_clock::now();
    run.handBack(std::move(transfer));
  });
  return true;
}

// A file that cannot be exported is told, counted apart from the files
// done, and left for the next run.
Result<void> DownloadManager::countFailed(Run& run, const Media& row, const std::string& path,
                                          const std::string& reason, int64_t held) {
  logger_.error("could not export " + (path.empty() ? "media " + row.ID : path) + ": " + reason);
  run.report.fileFailed(row, path, reason);
  ++run.failedFiles;
  return run.progress.fail(held);
}

}  // namespace pixmora
