/*
 * Replays an export's steps against a temporary store and tallies what each would have done. The
 * listing fills the scratch queue, folders are resolved and the queue is surveyed for the bytes
 * still to fetch, then each row is placed and sorted into present, move, download or failed, and
 * last come the files of media gone from the listing. The stages share the scratch store and one
 * ExportPaths, whose claims on names build up from row to row, so their order matters. The totals
 * gather in one ExportPlan, and an error on the way returns in place of it.
 */
#include "download/dry_run.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/system_error.h"
#include "download/account_listing.h"
#include "download/disk/case_folding.h"
#include "download/run_start.h"
#include "download/naming/export_paths.h"
#include "download/disk/free_space.h"
#include "download/hashing/md5.h"
#include "download/sync/media_filter.h"
#include "download/sync/move_plan.h"
#include "download/sync/queue_survey.h"
#include "download/sync/removed_media.h"

namespace pixmora {
namespace {

// The dry run's scratch store: a temporary SQLite file that only the owner
// may read (the queue holds the media's download addresses), removed with
// its companions when this goes.
class ScratchStore {
 public:
  static Result<ScratchStore> open() {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) folder = "/tmp";
    std::string path = (folder / "pixmora-dry-run-XXXXXX").string();
    // mkstemp creates the file and writes its chosen letters over the X's in place, so `path`
    // names the real file from here on.
    int fd = ::mkstemp(path.data());
    if (fd < 0) return std::unexpected(systemError("mkstemp", path, errno));
    ::close(fd);
    // Takes over the file before the database is opened, so that a failure below still removes it
    // through the destructor.
    ScratchStore scratch(path);
    // SQLite reads '?', '#' and '%' of a path as the URI's own.
    std::string uri = "file:";
    // Each of the three becomes '%' and its two hex digits: '#' is 0x23, so a folder "a#b" is
    // written "a%23b".
    for (char c : path) {
      if (c == '?' || c == '#' || c == '%') {
        static constexpr char kHex[] = "0123456789abcdef";
        uri += '%';
        uri += kHex[(static_cast<unsigned char>(c) >> 4) & 0xf];
        uri += kHex[static_cast<unsigned char>(c) & 0xf];
      } else {
        uri += c;
      }
    }
    // Nothing of it outlives the dry run: it needs no journal on disk, nor flushes.
    uri += "?mode=rw&_journal_mode=MEMORY&_synchronous=OFF";
    // With mode=rw SQLite opens the file made above and fails rather than creating another.
    auto db = PIXMORA_TRY(DB::NewDB(uri));
    PIXMORA_CHECK(db->CreateTables());
    scratch.db_ = std::move(db);
    return scratch;
  }

  // The exchange leaves the source's path empty, which its destructor takes to mean there is
  // nothing to unlink. Without it, returning the store from open() could delete the file still in
  // use.
  ScratchStore(ScratchStore&& other) noexcept : path_(std::exchange(other.path_, "")), db_(std::move(other.db_)) {}
  ScratchStore& operator=(ScratchStore&&) = delete;
  ~ScratchStore() {
    // The database is closed before its files are unlinked. It is null after a move, or when
    // open() failed early.
    if (db_) (void)db_->Close();
    db_.reset();
    if (path_.empty()) return;
    // The empty suffix is the store file itself. Companions that were not made only make unlink
    // fail, which is ignored.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
  }

  DB& db() { return *db_; }

 private:
  explicit ScratchStore(std::string path) : path_(std::move(path)) {}
  std::string path_;
  std::unique_ptr<DB> db_;
};

// The recorded paths of `from`, copied into `to`.
Result<void> copyRecordedPaths(DB& from, DB& to) {
  // Gathered in memory first, so a failed read returns before `to` is touched.
  std::vector<MediaPath> paths;
  PIXMORA_CHECK(from.GetMediaPaths([&](const MediaPath& recorded) -> Result<void> {
    paths.push_back(recorded);
    return {};
  }));
  return to.PutMediaPaths(paths);
}

// Takes a stream's records on a thread of its own, until it is closed.
class RecordTaker {
 public:
  // `progress` is captured by reference, so the caller's function must outlive this object.
  RecordTaker(StatusStream& stream, const std::function<void(const Status&)>& progress)
      : stream_(stream), thread_([this, &progress] {
          while (auto record = stream_.take()) {
            // Called on the taker's thread while the listing works on the caller's. Without a
            // callback the records are still taken off the stream and dropped.
            if (progress) progress(*record);
          }
        }) {}
  ~RecordTaker() {
    // Closing comes first: it is what ends the take() loop, and the join would otherwise wait for
    // a thread that has no reason to stop.
    stream_.close();
    thread_.join();
  }
  RecordTaker(const RecordTaker&) = delete;
  RecordTaker& operator=(const RecordTaker&) = delete;

 private:
  StatusStream& stream_;
  // Declared after stream_, because members are built in this order and the thread reads stream_
  // as soon as it starts.
  std::jthread thread_;
};

}  // namespace

std::string_view PlannedFile::name(Action action) {
  switch (action) {
    case Action::Download:
      return "download";
    case Action::Move:
      return "move";
    case Action::Prune:
      return "prune";
    case Action::Removed:
      return "removed";
    case Action::Fail:
      return "fail";
  }
  return "download";
}

std::string ExportPlan::spaceShortfall() const {
  // Unknown free space counts as no shortfall, in step with fits().
  if (!freeBytes) return "";
  // Qualified because the member of the same name hides the free function.
  auto shortfall = pixmora::spaceShortfall(neededBytes, *freeBytes, mountPoint);
  return shortfall ? shortfall->message() : "";
}

Result<ExportPlan> DryRun::run(const Context& ctx, const std::string& destination, const ExportOptions& options,
                               const Callbacks& callbacks) {
  auto wrap = [](const char* what, const Error& cause) { return std::unexpected(Error::wrap(what, cause)); };
  auto tell = [&](const PlannedFile& file) {
    if (callbacks.file) callbacks.file(file);
  };
  auto started = RunStart::begin(ctx, api_, storeLock_, destination, "the dry run");
  if (!started) return std::unexpected(started.error());
  // A reference into `started`, which must therefore live until run() returns.
  const Destination& opened = started->destination;
  auto email = signedInEmail(store_);
  if (!email) return std::unexpected(email.error());

  auto scratch = ScratchStore::open();
  if (!scratch) return wrap("could not make the dry run's store", scratch.error());
  DB& plan = scratch->db();
  if (auto copied = copyRecordedPaths(store_, plan); !copied) {
    return wrap("could not read the recorded file paths", copied.error());
  }
  bool settled = true;
  {
    // The block's end destroys the taker before the stream, so its thread is joined while the
    // stream still exists and no progress arrives after the listing.
    StatusStream stream;
    RecordTaker taker(stream, callbacks.progress);
    auto listed = AccountListing(api_, plan).list(ctx, started->mediaCount, stream);
    if (!listed) return wrap("could not list the account", listed.error());
    settled = listed->settled;
  }

  // From here on, the run's own steps, in its order, on the scratch store;
  // folders are named as the service names them now.
  directories_.Clear();
  RowFilter rows(options.filter, directories_);
  auto totals = rows.totals(ctx, plan);
  if (!totals) return wrap("could not get download stats", totals.error());
  std::string rootName = rootFolderName(*email);
  bool folds = CaseFolding::guess(opened, rootName);
  // The records are opened for writing, but on the scratch store, so the paths given out here
  // leave the program's own store unchanged.
  auto paths =
      ExportPaths::open(directories_, destination, rootName, folds, PathRecords{.store = &plan, .write = true});
  if (!paths) return wrap("could not keep track of file names", paths.error());
  std::string removedFolder = removedFolderFor(*email, folds);

  ExportPlan result{.destination = destination,
                    .rootFolder = paths->rootFolderPath(),
                    .listed = {.files = totals->kept.Files, .bytes = totals->kept.Bytes},
                    .filters = options.filter.describe(),
                    .filteredFiles = totals->leftOut,
                    .prune = options.prune};
  auto ids = plan.GetDirectoryIDs();
  if (!ids) return wrap("could not read the queue", ids.error());
  // Cancellation stops the plan. A row that cannot be placed for another reason is counted as
  // failed and the walk goes on.
  auto ends = [](const Error& err) { return is(err, Context::canceledError()); };
  if (auto resolved = paths->resolveFolders(ctx, *ids, ends); !resolved)
    return wrap("failed to plan", resolved.error());

  auto survey = QueueSurvey::take(
      plan, opened, ctx,
      [&](const QueuedPath& queued) {
        // Asks for the likely path rather than calling place(), which claims the name: a row
        // placed here and again below would find its own name taken.
        return paths->likelyPath(ctx, queued.DirectoryID, queued.Filename, queued.MediaID);
      },
      [&](const QueuedPath& queued) {
        return rows.keeps(ctx, Media{.ID = queued.MediaID,
                                     .DirectoryID = queued.DirectoryID,
                                     .Filename = queued.Filename,
                                     .Size = queued.Size,
                                     .DownloadURL = "",
                                     .PlaybackURL = queued.PlaybackURL,
                                     .MD5Sum = ""});
      });
  if (!survey) return wrap("failed to plan", survey.error());
  result.neededBytes = survey->bytesToFetch();
  result.mountPoint = mountPointOf(opened);
  // Failing to learn the free space is only logged: freeBytes stays unset and fits() then answers
  // true.
  if (auto room = freeBytes(opened); room) {
    result.freeBytes = *room;
  } else {
    logger_.warning("could not tell the free space of " + destination + ": " + room.error().message());
  }

  // Every row is placed in queue order, as the run places them, so that the
  // names come out as the run's.
  MovePlan moves(paths->rootFolder(), options.checksum, logger_);
  // The closing slash keeps a sibling from matching: under root "Photos", "Photos/2020/a.jpg"
  // becomes "2020/a.jpg", while "Photos2/a.jpg" stays whole.
  const std::string inRoot = paths->rootFolder() + "/";
  auto belowRoot = [&](const std::string& path) {
    return path.starts_with(inRoot) ? path.substr(inRoot.size()) : path;
  };
  auto row = plan.GetNextDownload("");
  while (true) {
    if (!row) return wrap("could not read the queue", row.error());
    if (!row->has_value()) break;
    if (ctx.done()) return std::unexpected(Context::canceledError());
    Media current = std::move(**row);
    // Fetched before the current row is judged, so that every `continue` below has already moved
    // on. An error here is seen at the top of the next turn, once this row is dealt with.
    row = plan.GetNextDownload(current.ID);
    // Placed before the filter is asked, so a row left out still claims its name: if two rows
    // share "a.jpg" in one folder and the first is filtered out, the second still gets its ID in
    // the name.
    auto place = paths->place(ctx, current);
    if (!place && ends(place.error())) return std::unexpected(place.error());
    if (!rows.keeps(ctx, current)) continue;
    if (!place) {
      result.failed.add(current.Size);
      tell(PlannedFile{.action = PlannedFile::Action::Fail,
                       .mediaID = current.ID,
                       .size = current.Size,
                       .reason = place.error().message()});
      continue;
    }
    struct stat info {};
    // Looked up from the opened folder's descriptor, not its path. A missing file, a folder or
    // another size (1500 bytes on disk, 2000 listed) all leave `keep` false, and the row goes on
    // to the move check.
    bool keep = ::fstatat(opened.fd(), place->relativeFile.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode) &&
                info.st_size == current.Size;
    if (keep && options.checksum && !current.MD5Sum.empty()) {
      // A file that cannot be hashed counts as not matching. Media listed without an MD5 is judged
      // by size alone.
      auto sum = md5OfFile(opened.fd(), place->relativeFile, place->file);
      keep = sum && sameDigest(*sum, current.MD5Sum);
    }
    if (keep) {
      result.present.add(current.Size);
      continue;
    }
    if (auto from = moves.wouldMove(opened, current, *place)) {
      result.moves.add(current.Size);
      tell(PlannedFile{.action = PlannedFile::Action::Move,
                       .mediaID = current.ID,
                       .path = belowRoot(place->relativeFile),
                       .size = current.Size,
                       .from = belowRoot(*from)});
      continue;
    }
    // Counted at its full listed size; neededBytes is the survey's own figure and is not summed
    // from these rows.
    result.downloads.add(current.Size);
    tell(PlannedFile{.action = PlannedFile::Action::Download,
                     .mediaID = current.ID,
                     .path = belowRoot(place->relativeFile),
                     .size = current.Size});
  }

  // What the listing no longer holds, and what a prune would do with it.
  // A listing that did not settle judges no removal, as the run's would not.
  if (!settled) {
    // The removed and pruned counts stay zero on this path, and the reason is given only when a
    // prune was asked for.
    if (options.prune) result.pruneHeldBack = std::string(Listed::kUnsettled);
    return result;
  }
  RemovedMedia removed(plan, opened, paths->rootFolder(), removedFolder, logger_);
  auto found = removed.find();
  if (!found) return wrap("could not look for files removed at the service", found.error());
  for (const RemovedFile& file : *found) result.removed.add(file.size);
  std::optional<std::string> heldBack;
  if (options.prune && !found->empty()) {
    // Needs the final count of failed files, so it can only be asked after the whole queue has
    // been walked.
    heldBack = RemovedMedia::heldBack(result.removed.files, PruneGuards{.failedFiles = result.failed.files,
                                                                        .listedFiles = totals->kept.Files,
                                                                        .maxPrune = options.maxPrune});
    if (heldBack) result.pruneHeldBack = *heldBack;
  }
  // A prune takes all the found files or none: with three found and a guard holding it back,
  // `removed` counts three, `pruned` stays at zero and each file is told as Removed.
  bool moving = options.prune && !heldBack && !found->empty();
  // Read once, so that the summary's folder and every file's `into` carry the same date even if
  // midnight passes meanwhile.
  std::string day = RemovedMedia::today();
  if (moving) {
    result.pruned = result.removed;
    result.prunedInto = joinPath(destination, joinPath(removedFolder, day));
  }
  for (const RemovedFile& file : *found) {
    tell(PlannedFile{.action = moving ? PlannedFile::Action::Prune : PlannedFile::Action::Removed,
                     .mediaID = file.mediaID,
                     .path = belowRoot(file.path),
                     .size = file.size,
                     .into = moving ? removed.placeAway(file, day) : ""});
  }
  return result;
}

}  // namespace pixmora
