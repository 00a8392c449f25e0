#include "download/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/errors.h"
#include "auth/errors.h"
#include "common/system_error.h"
#include "download/account_listing.h"
#include "download/transfer/bandwidth_limit.h"
#include "download/naming/claimed_paths.h"
#include "download/hashing/counting_writer.h"
#include "download/disk/file_writer.h"
#include "download/naming/export_paths.h"
#include "download/naming/file_names.h"
#include "download/disk/flush_ahead.h"
#include "download/disk/flush_batches.h"
#include "download/disk/free_space.h"
#include "download/hashing/hash_lanes.h"
#include "download/hashing/md5.h"
#include "download/sync/move_plan.h"
#include "download/transfer/processor_ticks.h"
#include "download/report/progress_task.h"
#include "download/sync/queue_survey.h"
#include "download/report/run_report.h"
#include "download/transfer/transfer_limit.h"
#include "download/transfer/throttled_writer.h"
#include "download/transfer/transfer_pool.h"

namespace pixmora {
namespace {

// Makes the row's folder below the destination.
Result<void> makeFolder(const Destination& destination, const ExportPaths::Place& place) {
  if (auto made = destination.makeFolders(place.relativeFolder); !made) {
    return std::unexpected(Error::wrap("could not create directory", made.error()));
  }
  return {};
}

}  // namespace

// Whether the file system under `dir` takes "a" and "A" for one name: a
// probe file is made in lower case and looked for in upper case.
Result<bool> DownloadManager::ignoresCase(const Destination& dir) {
  std::string lower = ".pixmora-case-probe-" + std::to_string(::getpid()) + "-x";
  std::string upper = ".PIXMORA-CASE-PROBE-" + std::to_string(::getpid()) + "-X";
  int fd = ::openat(dir.fd(), lower.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) fd = ::openat(dir.fd(), lower.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", dir.path() + "/" + lower, errno));
  ::close(fd);
  struct stat info {};
  bool same = ::fstatat(dir.fd(), upper.c_str(), &info, 0) == 0;
  ::unlinkat(dir.fd(), lower.c_str(), 0);
  return same;
}

Result<bool> DownloadManager::ignoresCase(const std::string& dir) {
  auto opened = PIXMORA_TRY(Destination::open(dir, "the probe"));
  return ignoresCase(opened);
}

namespace {

// The error that ends the whole run for `err`, met while exporting into
// `destination`; nothing when it concerns one file alone.
std::optional<Error> endsTheRun(const Destination& destination, const Error& err) {
  if (is(err, Context::canceledError()) || is(err, ErrInvalidAuth)) return err;
  if (is(err, ErrNoSpace)) return Error::tagged("the disk holding " + destination.path() + " is full", ErrNoSpace);
  if (auto same = destination.check(); !same) return same.error();
  if (::faccessat(destination.fd(), ".", W_OK | X_OK, 0) != 0) {
    return Error("cannot write into " + destination.path() + ": " + std::strerror(errno));
  }
  return std::nullopt;
}

// The first byte of a 206 answer's "Content-Range: bytes FIRST-LAST/SIZE".
std::optional<int64_t> rangeStart(const HttpResponseHead& head) {
  std::string value = head.header("Content-Range");
  if (!value.starts_with("bytes ")) return std::nullopt;
  int64_t first = 0;
  auto [end, ec] = std::from_chars(value.data() + 6, value.data() + value.size(), first);
  if (ec != std::errc() || end == value.data() + value.size() || *end != '-') return std::nullopt;
  return first;
}

// What identifies the version of the file an answer carries, for If-Range:
// a strong ETag, or else the Last-Modified date; empty when it has neither.
// A weak ETag cannot stand in If-Range. A value that could not stand in a
// header as it is does not count either.
std::string validatorOf(const HttpResponseHead& head) {
  auto usable = [](const std::string& value) {
    return std::ranges::all_of(value, [](char c) { return c >= 0x20 && c < 0x7f; });
  };
  std::string etag = head.header("ETag");
  if (!etag.empty() && !etag.starts_with("W/") && usable(etag)) return etag;
  std::string modified = head.header("Last-Modified");
  return usable(modified) ? modified : std::string();
}

// Gives the row's partial file its own name, only within the folder the
// run started in.
// The queue in id order, read a batch at a time with each row's recorded
// paths: a run over an account already exported asks the store once per
// batch, not twice per file.
class QueueWalk {
 public:
  explicit QueueWalk(DB& db) : db_(db) {}
  // The next row; nothing once the queue has been walked.
  Result<std::optional<QueuedMedia>> next() {
    if (at_ == batch_.size()) {
      if (walked_) return std::nullopt;
      batch_ = PIXMORA_TRY(db_.GetNextDownloads(after_, kBatchRows));
      at_ = 0;
      walked_ = batch_.size() < static_cast<size_t>(kBatchRows);
      if (batch_.empty()) return std::nullopt;
      after_ = batch_.back().Row.ID;
    }
    return std::move(batch_[at_++]);
  }

 private:
  static constexpr int kBatchRows = 256;
  DB& db_;
  std::vector<QueuedMedia> batch_;
  size_t at_ = 0;
  std::string after_;
  bool walked_ = false;
};

Result<void> takeFinalName(const Destination& destination, const ExportPaths::Place& place) {
  PIXMORA_CHECK(destination.check());
  std::string partial = place.relativeFile + std::string(kPartialSuffix);
  if (::renameat(destination.fd(), partial.c_str(), destination.fd(), place.relativeFile.c_str()) != 0) {
    return std::unexpected(systemError("rename", place.file + std::string(kPartialSuffix), errno));
  }
  return {};
}

}  // namespace

// Flushes of the destination start this far apart at the least while
// transfers go on: more than a flush takes on a fast disk, so that each
// covers many small files, and little next to a file's transfer.
constexpr std::chrono::milliseconds kFlushGap(50);
// A file at least this large is hashed in HashLanes rather than as it
// comes: enough bytes for the hand-over to the hashing thread and the wait
// for its last chunk to cost little beside them.
constexpr int64_t kHashInLanesFrom = 1 << 20;
// A file at least this large is flushed on its own, by its transfer: a flush
// of the whole file system would wait for the other large files still
// arriving too, and one file's journal commit is little beside its bytes.
constexpr int64_t kFlushedAloneFrom = 16 << 20;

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

// One row on its way, from the run task to a thread of the pool and back.
struct DownloadManager::Transfer {
  Media row;
  ExportPaths::Place place;
  uint64_t era = 0;         // the TransferLimit's, when it began
  uint64_t generation = 0;  // the TransferLimit's, when it began
  // When its bytes were all in: its flush and rename may come much later,
  // with others', and would tell the link's pace badly.
  std::chrono::steady_clock::time_point received;
  // Set by the pool's thread, or by the flushes' for a file that waited for one.
  Result<std::optional<FileOutcome>> outcome;
  std::string reason;  // why the file failed, when it did
  int64_t held = 0;    // bytes ProgressTask holds for it
  // The validator of the answer the partial file holds the start of, sent
  // in If-Range when the transfer goes on from it; empty: none known.
  std::string validator;
  // Whether the store may hold a validator for the media, to be forgotten
  // when the partial file goes.
  bool validatorStored = false;
  bool carriedOver = false;  // it went on from a partial file an earlier run left
  // Where it comes back from: its transfer, which may leave it waiting for a
  // flush before its rename (ToFlush), or that flush and rename (Flushed).
  enum class Leg { Transfer, ToFlush, Flushed } leg = Leg::Transfer;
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
  RunReport report(db_, logger_, destination, options.filter.toJson());
  auto fail = [&](std::string_view message, const Error& err) {
    Status failed{.Stage = RunStage::Failed, .Error = std::string(message) + err.message()};
    report.end(failed, ctx);
    stream.offer(failed, ctx);
    stream.close();
  };

  // An empty destination would put the tree below the file system's root.
  if (destination.empty()) {
    return fail("no destination directory: ", Error("choose a directory to export into"));
  }
  // Another program exporting into the same store would write the same
  // partial files.
  StoreLock::Hold held;
  if (storeLock_ != nullptr) {
    auto hold = storeLock_->hold();
    if (!hold) return fail("could not start the export: ", hold.error());
    held = std::move(*hold);
  }
  // The destination is the user's: never made here, or an unplugged drive
  // would fill the system disk instead. Opened once, it stays the folder
  // the run writes into even if its path comes to lead elsewhere.
  auto opened = Destination::open(destination, "the export");
  if (!opened) return fail("could not start the export: ", opened.error());
  auto mediaCount = api_.GetMediaCount(ctx);
  if (!mediaCount) return fail("could not fetch media count from api: ", mediaCount.error());
  if (auto listed = AccountListing(api_, db_).list(ctx, *mediaCount, stream); !listed) {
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
  auto credentials = db_.GetCredentials();
  if (!credentials) {
    return fail("could not get credentials for root folder name: ", credentials.error());
  }
  if (!credentials->has_value()) {
    return fail("could not get credentials for root folder name: ", Error("not signed in"));
  }

  auto folds = caseProbe_ ? caseProbe_(destination) : ignoresCase(*opened);
  if (!folds) {
    return fail("could not start the export: ", endsTheRun(*opened, folds.error()).value_or(folds.error()));
  }
  auto paths = ExportPaths::open(directories_, destination, rootFolderName((*credentials)->UserEmail), *folds,
                                 PathRecords{.store = &db_, .write = true});
  std::string removedFolder = removedFolderName((*credentials)->UserEmail);
  if (*folds) removedFolder = fatSafeName(removedFolder);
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
          .destination = std::move(*opened),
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
  auto ended = transferAll(run);
  // A full disk ends the run with what it still needs, as the check before it would have.
  if (ended && is(ended->cause, ErrNoSpace)) {
    if (auto shortfall = spaceStillNeeded(run)) ended = RunEnd{"", *shortfall};
  }
  if (!ended) run.moves.removeEmptiedFolders(run.destination);
  // However the run ends, what it counted is on disk before it says so:
  // each file's bytes were flushed before its rename, the folders' entries
  // (the renames, the new folders) are flushed here.
  bool changed = run.rowsFromPool.load() > 0 || !run.madeFolders.empty();
  if (options.durable && changed) {
    if (auto flushed = run.destination.flush(); !flushed && !ended) {
      ended = RunEnd{"failed to download: ", flushed.error()};
    }
  }
  // A drive taken away after the last rename took the files with it.
  if (auto same = run.destination.check(); !same && !ended) ended = RunEnd{"failed to download: ", same.error()};
  if (ended) return fail(ended->phrase, ended->cause);

  // Every file is done: what the listing no longer holds is told, and
  // moved aside when asked and safe.
  RemovedMedia removed(db_, run.destination, run.paths.rootFolder(), removedFolder, logger_);
  auto settled = removed.settle(
      options.prune,
      PruneGuards{.failedFiles = run.failedFiles, .listedFiles = totals->kept.Files, .maxPrune = options.maxPrune},
      RemovedMedia::today());
  if (!settled) return fail("failed to move files removed at the service: ", settled.error());
  report.removed(*settled);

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
      run.flushes.add([this, &run, transfer](const Result<void>& flushed) { nameAfterFlush(run, transfer, flushed); });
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
  run.pool.submit([this, &run, transfer]() mutable {
    // Queued behind others, it may find the run ending: the disk is then
    // left as it is.
    if (auto stopped = run.transfersCtx.err()) {
      transfer->outcome = std::unexpected(*stopped);
    } else {
      // Stamped as it begins, not as it was queued: a count is judged by
      // the transfers that ran under it.
      transfer->generation = run.limit.generation();
      transfer->outcome = exportFile(run, *transfer);
    }
    transfer->received = std::chrono::steady_clock::now();
    run.handBack(std::move(transfer));
  });
  return true;
}

void DownloadManager::nameAfterFlush(Run& run, std::shared_ptr<Transfer> transfer, const Result<void>& flushed) {
  if (!flushed) {
    transfer->outcome = std::unexpected(flushed.error());
  } else if (auto named = takeFinalName(run.destination, transfer->place); !named) {
    if (auto ending = endsTheRun(run.destination, named.error())) {
      transfer->outcome = std::unexpected(*ending);
    } else {
      transfer->reason = Error::wrap("could not download file", named.error()).message();
      transfer->outcome = std::nullopt;
    }
  }
  if (!transfer->outcome || !*transfer->outcome) {
    std::string partial = transfer->place.relativeFile + std::string(kPartialSuffix);
    ::unlinkat(run.destination.fd(), partial.c_str(), 0);
  }
  // Named or gone, the partial file is no more.
  forgetValidator(*transfer);
  run.handBack(std::move(transfer));
}

// A file that cannot be exported is told, counted like a missing one so
// that the progress reaches its end, and left for the next run.
Result<void> DownloadManager::countFailed(Run& run, const Media& row, const std::string& path,
                                          const std::string& reason, int64_t held) {
  logger_.error("could not export " + (path.empty() ? "media " + row.ID : path) + ": " + reason);
  run.report.fileFailed(row, path, reason);
  ++run.failedFiles;
  return run.progress.complete(held, row.Size);
}

Result<std::optional<FileOutcome>> DownloadManager::exportFile(Run& run, Transfer& transfer) {
  const Media& row = transfer.row;
  const ExportPaths::Place& place = transfer.place;
  // A failure of this file alone becomes its reason; anything else ends the run.
  auto judge = [&](const Error& err) -> Result<std::optional<FileOutcome>> {
    if (auto ending = endsTheRun(run.destination, err)) return std::unexpected(*ending);
    transfer.reason = err.message();
    return std::nullopt;
  };

  const Destination& destination = run.destination;
  const std::string& filePath = place.file;
  struct stat info {};
  bool exists = ::fstatat(destination.fd(), place.relativeFile.c_str(), &info, 0) == 0;
  bool keep = exists && info.st_size == row.Size && S_ISREG(info.st_mode);
  // With checksums asked for, the size alone does not vouch for the bytes.
  if (keep && run.options.checksum && !row.MD5Sum.empty()) {
    auto sum = md5OfFile(destination.fd(), place.relativeFile, filePath);
    keep = sum && sameDigest(*sum, row.MD5Sum);
  }
  if (keep) {
    logger_.debug("Checking integrity of existing file " + filePath + ": OK");
    return FileOutcome::Present;
  }
  if (exists) logger_.debug("Checking integrity of existing file " + filePath + ": FAIL");
  // Its file whole at the path it had before its folder or name changed is
  // moved rather than downloaded again.
  auto moved = run.moves.move(destination, row, place);
  if (!moved) return judge(Error::wrap("could not move file", moved.error()));
  if (*moved) return FileOutcome::Moved;

  // The bytes arrive under a partial name and take the file's own name only
  // once complete and verified, so a file under its final name is always whole.
  std::string partial = place.relativeFile + std::string(kPartialSuffix);
  std::string partialPath = filePath + std::string(kPartialSuffix);
  const char* folder = place.relativeFolder.empty() ? "." : place.relativeFolder.c_str();
  // A partial file left by a run that was stopped or killed is gone on
  // from (carryOver), not emptied.
  auto openPartial = [&]() -> Result<FileWriter> {
    auto opened = FileWriter::open(destination.fd(), partial, partialPath, run.options.durable);
    if (opened || ::faccessat(destination.fd(), folder, F_OK, 0) == 0) return opened;
    PIXMORA_CHECK(makeFolder(destination, place));
    return FileWriter::open(destination.fd(), partial, partialPath, run.options.durable);
  };
  auto file = openPartial();
  if (!file) return judge(Error::wrap("could not open file for writing", file.error()));
  file->onWriteBehind([&run](int64_t bytes) { run.flushAhead.sent(bytes); });
  auto carried = carryOver(run, transfer, *file);
  if (!carried) {
    (void)file->close();
    ::unlinkat(destination.fd(), partial.c_str(), 0);
    forgetValidator(transfer);
    return judge(Error::wrap("could not open file for writing", carried.error()));
  }

  auto transferred = downloadFileWithCounter(run, transfer, *file, std::move(*carried));
  bool flushedAlone = run.options.durable && row.Size >= kFlushedAloneFrom;
  if (transferred && flushedAlone) transferred = file->flushData();
  if (transferred) file->writeBehindRest();
  if (transferred) {
    if (auto closed = file->close(); !closed) transferred = std::unexpected(closed.error());
  } else {
    (void)file->close();
  }
  // Whole and checked, it takes its name once a flush has put its bytes on
  // disk (nameAfterFlush); this thread goes on to the next file meanwhile.
  if (transferred && run.options.durable && !flushedAlone) {
    transfer.leg = Transfer::Leg::ToFlush;
    return FileOutcome::Downloaded;
  }
  if (transferred) transferred = takeFinalName(destination, place);
  if (!transferred && keepsPartial(destination, transfer, transferred.error())) {
    logger_.info("Keeping " + partialPath + " for the next run to go on from");
    return judge(Error::wrap("could not download file", transferred.error()));
  }
  // Named, or not worth keeping: the partial file is no more.
  forgetValidator(transfer);
  if (!transferred) {
    ::unlinkat(destination.fd(), partial.c_str(), 0);
    if (!transferred.error().same(ErrNotFound)) {
      return judge(Error::wrap("could not download file", transferred.error()));
    }
    logger_.error("File not found: " + row.DownloadURL);
    // Only this attempt's partial file goes: a copy already under the final
    // name, even of another size, may be the user's last one.
    return FileOutcome::NotFound;
  }
  return FileOutcome::Downloaded;
}

Result<DownloadManager::Carried> DownloadManager::carryOver(Run& run, Transfer& transfer, FileWriter& file) {
  const Media& row = transfer.row;
  int64_t held = PIXMORA_TRY(file.size());
  Carried carried;
  if (held == 0) return carried;
  std::string partial = transfer.place.relativeFile + std::string(kPartialSuffix);
  std::string partialPath = transfer.place.file + std::string(kPartialSuffix);
  // Of another size now, the media is no longer the file the bytes are of.
  bool otherSize = false;
  if (auto stored = db_.GetPartialValidator(row.ID); !stored) {
    logger_.warning("could not read what " + partialPath + " was received under: " + stored.error().message());
  } else if (*stored) {
    transfer.validatorStored = true;
    otherSize = (*stored)->Size != row.Size;
    if (!otherSize) transfer.validator = (*stored)->Validator;
  }
  // Without an MD5 to check the joined file against, nor a validator for the
  // service to check that the rest is of the same file, the bytes held
  // vouch for nothing. A partial file held whole (a run stopped between its
  // last byte and its name) is worth only what its MD5 says of it.
  bool worth = false;
  if (!otherSize && held < row.Size) worth = !row.MD5Sum.empty() || !transfer.validator.empty();
  if (!otherSize && held == row.Size) worth = !row.MD5Sum.empty();
  if (worth) {
    // The MD5 at the end covers the bytes held too: read back from disk.
    std::vector<std::byte> buffer(1 << 20);
    Md5 hash;
    auto hashed = hashFile(hash, run.destination.fd(), partial, partialPath, buffer);
    bool fits = hashed && *hashed > 0 &&
                (*hashed < row.Size || (*hashed == row.Size && sameDigest(hash.hexDigest(), row.MD5Sum)));
    if (fits) {
      PIXMORA_CHECK(file.keepFirst(*hashed));
      logger_.info("Going on with " + partialPath + " from byte " + std::to_string(*hashed));
      carried.bytes = *hashed;
      carried.hash = std::move(hash);
      transfer.carriedOver = true;
      return carried;
    }
    if (!hashed) logger_.warning("could not read " + partialPath + " back: " + hashed.error().message());
  }
  transfer.validator.clear();
  PIXMORA_CHECK(file.keepFirst(0));
  return carried;
}

bool DownloadManager::keepsPartial(const Destination& destination, const Transfer& transfer, const Error& err) {
  // A run stopped (by the user, or by what ended it) keeps what its
  // transfers received, and a partial file an earlier run left is not lost
  // to a link that kept failing: the next run goes on from there. Any
  // other failed file starts over, as it always did.
  bool linkFailed = is(err, ErrTemporary) && transfer.carriedOver;
  if (!is(err, Context::canceledError()) && !linkFailed) return false;
  if (transfer.row.MD5Sum.empty() && transfer.validator.empty()) return false;
  std::string partial = transfer.place.relativeFile + std::string(kPartialSuffix);
  struct stat info {};
  return ::fstatat(destination.fd(), partial.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

void DownloadManager::noteValidator(Transfer& transfer, const HttpResponseHead& answer) {
  std::string validator = validatorOf(answer);
  // A 206 to an If-Range is of the file the validator sent names.
  if (answer.status == 206 && !transfer.validator.empty()) return;
  if (validator == transfer.validator && (validator.empty() || transfer.validatorStored)) return;
  transfer.validator = validator;
  if (validator.empty()) {
    forgetValidator(transfer);
    return;
  }
  const Media& row = transfer.row;
  if (auto stored = db_.SetPartialValidator(row.ID, {.Validator = validator, .Size = row.Size}); !stored) {
    logger_.warning("could not store the validator of media " + row.ID + ": " + stored.error().message());
    return;
  }
  transfer.validatorStored = true;
}

void DownloadManager::forgetValidator(Transfer& transfer) {
  if (!std::exchange(transfer.validatorStored, false)) return;
  if (auto forgotten = db_.DeletePartialValidator(transfer.row.ID); !forgotten) {
    logger_.warning("could not forget the validator of media " + transfer.row.ID + ": " + forgotten.error().message());
  }
}

Result<void> DownloadManager::downloadFileWithCounter(Run& run, Transfer& transfer, FileWriter& file, Carried carried) {
  const Media& row = transfer.row;
  CounterWriter counter(file);
  if (carried.bytes > 0) {
    counter.continueFrom(carried.bytes, std::move(carried.hash));
  } else if (run.lanes && !row.MD5Sum.empty() && row.Size >= kHashInLanesFrom) {
    // Hashed side by side with the other large files under way; without a
    // stream, as the bytes come.
    if (auto lane = run.lanes->open(file.fd())) counter.hashInLane(std::move(*lane));
  }
  run.progress.begin(counter);
  struct EndProgress {
    ProgressTask& progress;
    const CounterWriter& counter;
    int64_t& held;
    ~EndProgress() { held += progress.finish(counter); }
  } endProgress{run.progress, counter, transfer.held};

  bool whole = false;
  // A partial file carried over whole has already matched its MD5.
  if (carried.bytes < row.Size || row.Size == 0) PIXMORA_CHECK(receive(run, transfer, file, counter, whole));
  if (row.MD5Sum.empty()) {
    logger_.warning("File does not have an md5sum: " + row.DownloadURL);
    // The listed size is then the only check there is.
    if (counter.GetCount() != row.Size) {
      return std::unexpected(Error("size mismatch: received " + std::to_string(counter.GetCount()) +
                                   " bytes, expected " + std::to_string(row.Size)));
    }
    return {};
  }
  const std::string partialPath = transfer.place.file + std::string(kPartialSuffix);
  // Hex digests: the letter case carries no meaning.
  std::string sum = PIXMORA_TRY(counter.digest(partialPath));
  if (sameDigest(sum, row.MD5Sum)) return {};
  if (!whole) {
    // Pieces joined from several answers may not fit together: one whole
    // download from the first byte decides.
    PIXMORA_CHECK(file.truncate());
    counter.restart();
    PIXMORA_CHECK(receive(run, transfer, file, counter, whole));
    sum = PIXMORA_TRY(counter.digest(partialPath));
    if (sameDigest(sum, row.MD5Sum)) return {};
  }
  return std::unexpected(Error("md5sum mismatch: " + sum + " != " + row.MD5Sum));
}

Result<void> DownloadManager::receive(Run& run, Transfer& transfer, FileWriter& file, CounterWriter& counter,
                                      bool& whole) {
  const Media& row = transfer.row;
  const Retrier& retrier = api_.retrier();
  std::string what = "GET " + redactedUrl(row.DownloadURL);
  std::optional<ThrottledWriter> throttled;
  if (run.bandwidth) throttled.emplace(counter, *run.bandwidth, run.transfersCtx);
  BodySink* into = throttled ? static_cast<BodySink*>(&*throttled) : &counter;
  for (int attempt = 1;; ++attempt) {
    int64_t offset = counter.GetCount();
    HttpHeaders headers;
    // A transfer cut short goes on from the bytes already written, when
    // the service still has the file they are the start of; another version
    // comes whole (200).
    if (offset > 0) {
      headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
      if (!transfer.validator.empty()) headers.emplace_back("If-Range", transfer.validator);
    }
    std::optional<Error> sinkProblem;
    auto head =
        api_.StreamMedia(run.transfersCtx, row.DownloadURL, headers, [&](const HttpResponseHead& answer) -> BodySink* {
          if (answer.status == 206 && offset > 0 && rangeStart(answer) == offset) {
            noteValidator(transfer, answer);
            return into;
          }
          if (answer.status != 200) return nullptr;
          noteValidator(transfer, answer);
          // The whole file again: what was written goes.
          if (counter.GetCount() > 0) {
            if (auto emptied = file.truncate(); !emptied) {
              sinkProblem = emptied.error();
              return nullptr;
            }
            counter.restart();
          }
          return into;
        });
    if (sinkProblem) return std::unexpected(*sinkProblem);
    std::optional<Error> failure;
    std::optional<std::chrono::milliseconds> retryAfter;
    if (!head) {
      failure = head.error();
    } else if (head->status == 404) {
      return std::unexpected(ErrNotFound);
    } else if (head->status == 200 || (head->status == 206 && offset > 0 && rangeStart(*head) == offset)) {
      whole = head->status == 200;
      return {};
    } else if (head->status == 206 || (head->status == 416 && offset > 0)) {
      // A range other than the one asked for, or one the service will not
      // give: start again from the first byte.
      PIXMORA_CHECK(file.truncate());
      counter.restart();
      failure = Error::tagged(head->status == 416 ? unexpectedStatusError(*head).message()
                                                  : "unexpected range: " + head->header("Content-Range"),
                              ErrTemporary);
    } else {
      failure = unexpectedStatusError(*head);
      retryAfter = parseRetryAfter(head->header("Retry-After"));
      // An overwhelmed service: fewer transfers at once, besides the wait.
      if (head->status == 429 || head->status == 503) run.limit.throttled(head->status, transfer.era);
    }
    auto retry = retrier.again(run.transfersCtx, attempt, *failure, what, retryAfter);
    if (!retry) return std::unexpected(retry.error());
    if (!*retry) return std::unexpected(*failure);
  }
}

}  // namespace pixmora
