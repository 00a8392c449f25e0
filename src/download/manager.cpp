#include "download/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <unordered_set>
#include <vector>

#include "auth/errors.h"
#include "download/claimed_paths.h"
#include "download/counting_writer.h"
#include "download/progress_task.h"

namespace pixmora {
namespace {

// Marks a file still being received. Cleaned names never hold a "+", so
// this name can never be an exported file's.
constexpr std::string_view kPartialSuffix = "+partial";

Error systemError(const std::string& op, const std::string& path, int error) {
  return Error(op + " " + path + ": " + std::strerror(error));
}

// mkdir -p with 0755 (before the umask). One copy of the path whatever its
// depth, each level made by cutting that copy short at its slash: a chain
// of ten thousand folders costs the path's length, not its square.
Result<void> makeDirectories(const std::string& dir) {
  struct stat info{};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(systemError("mkdir", dir, ENOTDIR));
  }
  std::string path = dir;
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    if (slash != std::string::npos) path[slash] = '\0';
    if (::mkdir(path.c_str(), 0755) != 0) {
      int error = errno;
      bool isDirectory = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
      if (error != EEXIST || !isDirectory) {
        return std::unexpected(systemError("mkdir", path.c_str(), error == EEXIST ? ENOTDIR : error));
      }
    }
    if (slash == std::string::npos) return {};
    path[slash] = '/';
  }
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// "IMG_1.jpg" as "IMG_1 (ID).jpg". Cleaned names never hold "(", so this
// can only meet another such name, and ids are unique.
std::string disambiguate(const std::string& cleanedName, const std::string& id) {
  std::string tag = " (" + directoriesRepo::Clean(id) + ")";
  size_t dot = cleanedName.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return cleanedName + tag;
  return cleanedName.substr(0, dot) + tag + cleanedName.substr(dot);
}

// A record left waiting on the stream while its producer goes on with work
// that nobody outside the run can see; settled before the next record, before
// anything reaches the disk or a failure is told, and at the latest when this
// goes, so that it never holds the stream against the run's last record.
class PendingOffer {
 public:
  PendingOffer(StatusStream& stream, Context ctx) : stream_(stream), ctx_(std::move(ctx)) {}
  PendingOffer(const PendingOffer&) = delete;
  PendingOffer& operator=(const PendingOffer&) = delete;
  ~PendingOffer() { (void)settle(); }

  // The cancellation error when the run was stopped before it could be placed.
  Result<void> place(const Status& record) {
    PIXMORA_CHECK(settle());
    ticket_ = stream_.place(record, ctx_);
    if (!ticket_) return std::unexpected(Context::canceledError());
    return {};
  }

  // Waits for the record to be taken; the cancellation error when the run
  // was stopped first. Nothing to wait for is a success.
  Result<void> settle() {
    auto ticket = std::exchange(ticket_, std::nullopt);
    if (ticket && !stream_.settle(*ticket, ctx_)) return std::unexpected(Context::canceledError());
    return {};
  }

 private:
  StatusStream& stream_;
  Context ctx_;
  std::optional<uint64_t> ticket_;
};

}  // namespace

// What one run carries from file to file.
struct DownloadManager::Run {
  Context ctx;
  StatusStream& stream;
  std::string destination;
  std::string rootFolder;
  ProgressTask progress;
  ClaimedPaths claimed;
  std::unordered_set<std::string> madeFolders;  // as many as the account has folders
  // A file's completion record waits while the next row is read and its
  // folder looked up.
  PendingOffer completion;
};

DownloadManager::DownloadManager(API& api_, DB& db_, directoriesRepo& directories_,
                                 Context mainCtx_, Logger& logger_)
    : api(api_), db(db_), directories(directories_), mainCtx(std::move(mainCtx_)),
      logger(logger_) {}

DownloadManager::~DownloadManager() {
  std::jthread last;
  {
    std::lock_guard guard(lock);
    stopLocked();
    last = std::move(lastRun);
  }
  // `last` joins here, and each run task joins the one before it.
}

std::optional<Context> DownloadManager::startDownloadContext(const std::string& destination) {
  if (downloadCtx) return std::nullopt;
  downloadCtx = mainCtx.child();
  path = destination;
  return downloadCtx;
}

std::shared_ptr<StatusStream> DownloadManager::Start(const std::string& destination) {
  std::lock_guard guard(lock);
  auto ctx = startDownloadContext(destination);
  if (!ctx) return nullptr;
  auto stream = std::make_shared<StatusStream>();
  lastRun = std::jthread([this, ctx = *ctx, stream, destination,
                          previous = std::move(lastRun)]() mutable {
    // A cancelled run may still be ending: let it finish first.
    if (previous.joinable()) previous.join();
    innerStart(ctx, *stream, destination);
  });
  return stream;
}

void DownloadManager::stopLocked() {
  if (downloadCtx) {
    downloadCtx->cancel();
    downloadCtx.reset();
  }
}

void DownloadManager::Stop() {
  std::lock_guard guard(lock);
  stopLocked();
}

Result<void> DownloadManager::Clear() {
  std::lock_guard guard(lock);
  stopLocked();
  return db.DeleteMedia();
}

void DownloadManager::innerStart(const Context& ctx, StatusStream& stream,
                                 const std::string& destination) {
  auto fail = [&](std::string_view message, const Error& err) {
    Status failed{.Stage = "failed", .Error = std::string(message) + err.message()};
    stream.offer(failed, ctx);
    stream.close();
  };

  // An empty destination would put the tree below the file system's root.
  if (destination.empty()) {
    return fail("no destination directory: ", Error("choose a directory to export into"));
  }
  auto mediaCount = api.GetMediaCount(ctx);
  if (!mediaCount) return fail("could not fetch media count from api: ", mediaCount.error());
  if (auto listed = downloadMedia(ctx, *mediaCount, stream); !listed) {
    return fail("could not download media: ", listed.error());
  }
  auto totals = db.GetDownloadStats();
  if (!totals) return fail("could not get download stats: ", totals.error());
  auto credentials = db.GetCredentials();
  if (!credentials) {
    return fail("could not get credentials for root folder name: ", credentials.error());
  }
  if (!credentials->has_value()) {
    return fail("could not get credentials for root folder name: ", Error("not signed in"));
  }

  auto claimed = ClaimedPaths::open();
  if (!claimed) return fail("could not keep track of file names: ", claimed.error());

  Run run{.ctx = ctx,
          .stream = stream,
          .destination = destination,
          .rootFolder = rootFolderName((*credentials)->UserEmail),
          .progress = {stream, ctx},
          .claimed = std::move(*claimed),
          .completion = {stream, ctx}};
  Status running{.Stage = "downloading",
                 .Error = "",
                 .DownloadedFiles = 0,
                 .TotalFiles = totals->Files,
                 .DownloadedBytes = 0,
                 .TotalBytes = totals->Bytes};
  stream.offer(running, ctx);

  auto row = db.GetNextDownload("");
  while (true) {
    if (!row || !row->has_value()) {
      if (auto settled = run.completion.settle(); !settled) {
        return fail("failed to download: ", settled.error());
      }
    }
    if (!row) return fail("could not download file: ", row.error());
    if (!row->has_value()) break;
    if (auto done = downloadFile(run, **row, running); !done) {
      (void)run.completion.settle();
      return fail("failed to download: ", done.error());
    }
    row = db.GetNextDownload((*row)->ID);
  }
  Status finished = running;
  finished.Stage = "finished";
  stream.offer(finished, ctx);
  stream.close();
}

Result<void> DownloadManager::downloadMedia(const Context& ctx, int64_t mediaCount,
                                            StatusStream& stream) {
  auto tx = db.InsertMedia();
  if (!tx) return std::unexpected(Error::wrap("could not start transaction", tx.error()));
  // A Tx given up on any way out below rolls back, releasing the write lock.
  // The listing replaces the queue: media the service no longer lists go
  // with the old rows, and only once the new listing is committed whole.
  if (auto emptied = tx->DeleteMedia(); !emptied) {
    return std::unexpected(Error::wrap("could not insert media into db", emptied.error()));
  }

  // The next page is on its way while this one is written: the service's
  // time and ours overlap. Leaving early cancels a fetch still under way.
  Context listing = ctx.child();
  std::future<Result<api::MediaPage>> pending;  // waited for after the cancel below
  struct CancelOnExit {
    Context& listing;
    ~CancelOnExit() { listing.cancel(); }
  } cancelOnExit{listing};
  auto fetch = [this, &listing](std::string marker) {
    return std::async(std::launch::async, [this, listing, marker = std::move(marker)] {
      return api.GetMedia(listing, marker);
    });
  };

  // A record waits on the stream while the next row is written: the
  // consumer's take and the store's insert overlap, and a record still
  // never tells of a row before that row is written.
  int64_t listed = 0;
  std::unordered_set<std::string> markers;  // those asked with so far in this listing
  PendingOffer preparing(stream, ctx);
  pending = fetch("");
  while (true) {
    auto page = pending.get();
    if (!page) {
      PIXMORA_CHECK(preparing.settle());
      return std::unexpected(Error::wrap("could not fetch media from api", page.error()));
    }
    if (page->media.empty()) {
      PIXMORA_CHECK(preparing.settle());
      return tx->Commit();
    }
    // A service that hands out a marker twice would be listed for ever.
    if (!markers.insert(page->nextMarker).second) {
      PIXMORA_CHECK(preparing.settle());
      return std::unexpected(Error("could not fetch media from api: the listing came back to marker \"" +
                                   page->nextMarker + "\""));
    }
    pending = fetch(page->nextMarker);
    for (api::Media& media : page->media) {
      Media row{.ID = std::move(media.ID),
                .DirectoryID = std::move(media.DirectoryID),
                .Filename = std::move(media.Filename),
                .Size = media.Size,
                .DownloadURL = std::move(media.DownloadURL),
                .PlaybackURL = std::move(media.Video.Transcode.PlaybackURL),
                .MD5Sum = std::move(media.MD5Sum)};
      auto inserted = tx->InsertMedia(row);
      PIXMORA_CHECK(preparing.settle());
      if (!inserted) {
        return std::unexpected(Error::wrap("could not insert media into db", inserted.error()));
      }
      ++listed;
      PIXMORA_CHECK(preparing.place(
          Status{.Stage = "preparing", .DownloadedFiles = listed, .TotalFiles = mediaCount}));
    }
  }
}

Result<void> DownloadManager::downloadFile(Run& run, const Media& row, Status& running) {
  auto dirPath = directories.GetPath(run.ctx, row.DirectoryID);
  PIXMORA_CHECK(run.completion.settle());
  if (!dirPath) return std::unexpected(Error::wrap("could not get path", dirPath.error()));
  std::string localDir = joinPath(run.destination, applyRootRule(*dirPath, run.rootFolder));
  // A folder made once in this run is not looked at again for every file;
  // should it vanish meanwhile, opening the file below makes it anew.
  auto makeFolder = [&]() -> Result<void> {
    if (auto made = makeDirectories(localDir); !made) {
      return std::unexpected(Error::wrap("could not create directory", made.error()));
    }
    run.madeFolders.insert(localDir);
    return {};
  };
  if (!run.madeFolders.contains(localDir)) PIXMORA_CHECK(makeFolder());
  std::string name = directoriesRepo::Clean(row.Filename);
  std::string filePath = joinPath(localDir, name);
  auto plain = run.claimed.claim(filePath);
  if (!plain) return std::unexpected(Error::wrap("could not claim file name", plain.error()));
  // Cleaned names hold no "(", and ids are unique: this name is always free.
  if (!*plain) filePath = joinPath(localDir, disambiguate(name, row.ID));

  auto countDone = [&](int64_t bytes) -> Result<void> {
    running.DownloadedBytes += bytes;
    running.DownloadedFiles += 1;
    return run.completion.place(running);
  };

  struct stat info{};
  bool exists = ::stat(filePath.c_str(), &info) == 0;
  if (exists && info.st_size == row.Size) {
    logger.debug("Checking integrity of existing file " + filePath + ": OK");
    return countDone(info.st_size);
  }
  if (exists) logger.debug("Checking integrity of existing file " + filePath + ": FAIL");

  // The bytes arrive under a partial name and take the file's own name only
  // once complete and verified, so a file under its final name is always whole.
  std::string partialPath = filePath + std::string(kPartialSuffix);
  auto openPartial = [&]() -> Result<FileWriter> {
    auto opened = FileWriter::create(partialPath);
    if (opened || ::access(localDir.c_str(), F_OK) == 0) return opened;
    PIXMORA_CHECK(makeFolder());
    return FileWriter::create(partialPath);
  };
  auto file = openPartial();
  if (!file) return std::unexpected(Error::wrap("could not open file for writing", file.error()));

  auto transferred = downloadFileWithCounter(run, row.DownloadURL, *file, running, row.MD5Sum);
  if (transferred) {
    if (auto closed = file->close(); !closed) transferred = std::unexpected(closed.error());
  } else {
    (void)file->close();
  }
  if (transferred && ::rename(partialPath.c_str(), filePath.c_str()) != 0) {
    transferred = std::unexpected(systemError("rename", partialPath, errno));
  }
  if (!transferred) {
    ::unlink(partialPath.c_str());
    if (!transferred.error().same(ErrNotFound)) {
      return std::unexpected(Error::wrap("could not download file", transferred.error()));
    }
    logger.error("File not found: " + row.DownloadURL);
    if (exists) ::unlink(filePath.c_str());  // no stale copy stays behind
  }
  return countDone(row.Size);
}

Result<void> DownloadManager::downloadFileWithCounter(Run& run, const std::string& url,
                                                      BodySink& file, const Status& running,
                                                      const std::string& expectedMD5) {
  CounterWriter counter(file);
  run.progress.begin(running, counter);
  auto downloaded = api.DownloadMedia(run.ctx, url, counter);
  run.progress.end();
  if (!downloaded) return downloaded;

  if (expectedMD5.empty()) {
    logger.warning("File does not have an md5sum: " + url);
    return {};
  }
  std::string actual = counter.GetMD5Sum();
  // Hex digests: the letter case carries no meaning.
  if (!equalIgnoringCase(actual, expectedMD5)) {
    return std::unexpected(Error("md5sum mismatch: " + actual + " != " + expectedMD5));
  }
  return {};
}

}  // namespace pixmora
