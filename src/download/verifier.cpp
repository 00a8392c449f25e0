#include "download/verifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "auth/errors.h"
#include "download/disk/destination.h"
#include "download/naming/export_paths.h"
#include "download/account_listing.h"
#include "download/disk/case_folding.h"
#include "download/export_options.h"
#include "download/report/run_report.h"
#include "download/hashing/md5.h"
#include "download/sync/media_filter.h"
#include "download/sync/removed_media.h"

namespace pixmora {
namespace {

namespace fs = std::filesystem;

// Large reads keep the system calls few; hashing is the real cost.
constexpr size_t kReadBlock = 1 << 20;
// Files placed ahead of the one reported next: enough to keep every reader
// busy with small files, few enough that memory stays flat.
constexpr size_t kWindow = 64;

// One media on its way through the readers.
struct Job {
  std::string path;      // full
  std::string relative;  // below the destination
  VerifyFinding finding;
  bool done = false;  // guarded by the pool's mutex
};

// Checks one file where a media belongs, below the destination `dirFd`.
void check(int dirFd, Job& job, std::span<std::byte> buffer) {
  VerifyFinding& finding = job.finding;
  struct stat info {};
  if (::fstatat(dirFd, job.relative.c_str(), &info, 0) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      finding.kind = VerifyFinding::Kind::Missing;
    } else {
      finding.kind = VerifyFinding::Kind::Unreadable;
      finding.error = std::string("stat ") + job.path + ": " + std::strerror(errno);
    }
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    finding.kind = VerifyFinding::Kind::Missing;  // a folder, say, where the file belongs
    return;
  }
  finding.actualSize = info.st_size;
  if (info.st_size != finding.expectedSize) {
    finding.kind = VerifyFinding::Kind::WrongSize;
    return;
  }
  if (finding.expectedMD5.empty()) {
    finding.kind = VerifyFinding::Kind::Unverifiable;
    return;
  }
  auto digest = digestFile(dirFd, job.relative, job.path, buffer);
  if (!digest) {
    finding.kind = VerifyFinding::Kind::Unreadable;
    finding.error = digest.error().message();
    return;
  }
  finding.actualSize = digest->size;
  finding.actualMD5 = digest->md5;
  if (digest->size != finding.expectedSize) {
    finding.kind = VerifyFinding::Kind::WrongSize;  // it changed while we read it
  } else if (!sameDigest(digest->md5, finding.expectedMD5)) {
    finding.kind = VerifyFinding::Kind::WrongMD5;
  } else {
    finding.kind = VerifyFinding::Kind::Verified;
  }
}

// The reader threads and the jobs waiting for them. Jobs are handed out in
// the order they were added; each is reported once done, still in that order.
class ReaderPool {
 public:
  ReaderPool(int readers, int dirFd) : dirFd_(dirFd) {
    for (int i = 0; i < readers; ++i) {
      threads_.emplace_back([this] { work(); });
    }
  }
  ~ReaderPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wakeReaders_.notify_all();
    // The threads join here, before the jobs they might still hold go.
    threads_.clear();
  }

  void add(Job* job) {
    {
      std::lock_guard lock(mutex_);
      todo_.push_back(job);
    }
    wakeReaders_.notify_one();
  }
  void waitFor(Job& job) {
    std::unique_lock lock(mutex_);
    awaited_ = &job;
    jobDone_.wait(lock, [&] { return job.done; });
    awaited_ = nullptr;
  }

 private:
  void work() {
    std::vector<std::byte> buffer(kReadBlock);
    while (true) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mutex_);
        wakeReaders_.wait(lock, [&] { return stopping_ || !todo_.empty(); });
        if (stopping_) return;
        job = todo_.front();
        todo_.pop_front();
      }
      check(dirFd_, *job, buffer);
      bool awaited = false;
      {
        std::lock_guard lock(mutex_);
        job->done = true;
        awaited = awaited_ == job;
      }
      // Only the job the walk waits for is worth waking it: with small files
      // a wake-up per file would cost more than the file.
      if (awaited) jobDone_.notify_one();
    }
  }

  const int dirFd_;
  std::mutex mutex_;
  std::condition_variable wakeReaders_;
  std::condition_variable jobDone_;
  std::deque<Job*> todo_;   // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_
  Job* awaited_ = nullptr;  // guarded by mutex_: the job the walk waits for
  std::vector<std::jthread> threads_;
};

// Adds the files below `relative` in the folder `dirFd` to `files`, as
// paths below that folder. Links to folders are passed over and not
// followed; so are folders that cannot be read.
Result<void> addFilesBelow(const Context& ctx, int dirFd, const std::string& relative,
                           std::vector<std::string>& files) {
  int fd = ::openat(dirFd, relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::fdopendir(fd), &::closedir);
  if (!folder) {
    ::close(fd);
    return {};
  }
  while (const dirent* entry = ::readdir(folder.get())) {
    if (ctx.done()) return std::unexpected(Context::canceledError());
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = relative + "/" + std::string(name);
    struct stat info {};
    bool isFolder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN && ::fstatat(dirFd, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      isFolder = S_ISDIR(info.st_mode);
    }
    if (isFolder) {
      PIXMORA_CHECK(addFilesBelow(ctx, dirFd, path, files));
    } else if (::fstatat(dirFd, path.c_str(), &info, 0) != 0 || !S_ISDIR(info.st_mode)) {
      files.push_back(std::move(path));
    }
  }
  return {};
}

std::string relativeTo(const std::string& path, const std::string& root) {
  std::string relative = fs::path(path).lexically_relative(root).string();
  return relative.empty() ? path : relative;
}

size_t pathKey(const std::string& path) { return std::hash<std::string>{}(path); }

// Whether anything at all lies at `relative`, a link included.
bool lies(int dirFd, const std::string& relative) {
  struct stat info {};
  return ::fstatat(dirFd, relative.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

std::string_view VerifyFinding::name(Kind kind) {
  switch (kind) {
    case Kind::Verified:
      return "verified";
    case Kind::Unverifiable:
      return "unverifiable";
    case Kind::Missing:
      return "missing";
    case Kind::WrongSize:
      return "wrong size";
    case Kind::WrongMD5:
      return "wrong MD5";
    case Kind::Unreadable:
      return "unreadable";
    case Kind::Leftover:
      return "leftover";
    case Kind::Partial:
      return "partial";
    case Kind::NoLongerAtService:
      return "no longer at the service";
    case Kind::RemovedAtService:
      return "removed at the service";
  }
  return "";
}

void VerifyTotals::add(VerifyFinding::Kind kind) {
  using Kind = VerifyFinding::Kind;
  switch (kind) {
    case Kind::Verified:
      ++verified;
      break;
    case Kind::Unverifiable:
      ++unverifiable;
      break;
    case Kind::Missing:
      ++missing;
      break;
    case Kind::WrongSize:
      ++wrongSize;
      break;
    case Kind::WrongMD5:
      ++wrongMD5;
      break;
    case Kind::Unreadable:
      ++unreadable;
      break;
    case Kind::Partial:
      ++partials;
      ++leftovers;
      break;
    case Kind::Leftover:
      ++leftovers;
      break;
    case Kind::NoLongerAtService:
      ++noLongerAtService;
      break;
    case Kind::RemovedAtService:
      ++removedAtService;
      break;
  }
}

Verifier::Verifier(DB& db, directoriesRepo& directories, API& api, int readers)
    : db_(db), directories_(directories), api_(api), readers_(readers) {
  if (readers_ <= 0) {
    readers_ = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  }
}

Result<VerifyTotals> Verifier::run(const Context& ctx, const std::string& destination, const Callbacks& callbacks) {
  auto credentials = PIXMORA_TRY(db_.GetCredentials());
  if (!credentials) return std::unexpected(Error("not signed in"));
  auto stats = PIXMORA_TRY(db_.GetDownloadStats());
  if (stats.Files == 0) {
    return std::unexpected(Error("the export queue is empty: there is no listing to verify against"));
  }
  // Checked as the last export into this destination made it: the media
  // its filter left out are not looked for. Without one, against the whole
  // account.
  MediaFilter filter;
  auto recorded = PIXMORA_TRY(filtersOfExportInto(db_, destination));
  if (recorded) {
    auto read = MediaFilter::fromJson(*recorded);
    if (!read) return std::unexpected(Error::wrap("could not read the last export's filters", read.error()));
    filter = std::move(*read);
  }
  auto count = api_.GetMediaCount(ctx);
  if (!count) {
    if (is(count.error(), Context::canceledError())) return std::unexpected(count.error());
    return std::unexpected(Error::wrap("could not fetch media count from api", count.error()));
  }
  auto goneIDs = PIXMORA_TRY(db_.GetGoneMedia());
  std::unordered_set<std::string> gone(goneIDs.begin(), goneIDs.end());
  // Read through one handle: a folder that takes the destination's place
  // while the check runs is never read for it.
  auto dir = PIXMORA_TRY(Destination::open(destination, "the verification"));
  // Named as the export names them: folders first, letter case as the
  // destination treats it (a destination that cannot take the probe file
  // is read as one that respects case).
  bool foldsCase = CaseFolding::probe(dir).value_or(false);
  const std::string rootFolder = rootFolderName(credentials->UserEmail);
  // The paths the exports recorded; those of media not exported yet as the
  // next export will give them. Reading leaves the store as it is.
  auto paths = ExportPaths::open(directories_, destination, rootFolder, foldsCase, PathRecords{.store = &db_});
  if (!paths) return std::unexpected(Error::wrap("could not keep track of file names", paths.error()));
  auto ids = PIXMORA_TRY(db_.GetDirectoryIDs());
  PIXMORA_CHECK(paths->resolveFolders(
      ctx, ids, [](const Error& err) { return is(err, Context::canceledError()) || is(err, ErrInvalidAuth); }));
  const std::string root = paths->rootFolderPath();
  RowFilter rows(filter, directories_);
  auto kept = PIXMORA_TRY(rows.totals(ctx, db_));
  // Where the files of media the listing no longer holds were put. A
  // listing short of the service's count may have left out media still
  // there: their files stay leftovers.
  std::unordered_map<std::string, std::string> removedAt;  // path below the destination, media id
  // A queue from a listing during which the account changed may lack a
  // live media: what it lacks is not told removed, and the export is not
  // called complete.
  bool settled = PIXMORA_TRY(AccountListing::queueSettled(db_));
  if (settled && *count <= stats.Files) {
    for (RemovedFile& file : PIXMORA_TRY(RemovedMedia::unlisted(db_, paths->rootFolder()))) {
      removedAt.emplace(std::move(file.path), std::move(file.mediaID));
    }
  }

  VerifyTotals totals{.files = kept.kept.Files,
                      .bytes = kept.kept.Bytes,
                      .serviceCount = *count,
                      .filters = filter.describe(),
                      .filteredOut = kept.leftOut,
                      .listingSettled = settled,
                      .exportRecorded = recorded.has_value()};
  VerifyProgress progress{.totalFiles = kept.kept.Files, .totalBytes = kept.kept.Bytes};
  std::unordered_set<size_t> expected;  // keys of the paths media account for
  std::deque<std::unique_ptr<Job>> window;
  ReaderPool pool(readers_, dir.fd());

  auto reportFront = [&] {
    Job& job = *window.front();
    pool.waitFor(job);
    using Kind = VerifyFinding::Kind;
    Kind found = job.finding.kind;
    // The service would not give these bytes: what is there is an earlier
    // copy (or nothing), not a fault of the export.
    if ((found == Kind::Missing || found == Kind::WrongSize || found == Kind::WrongMD5) &&
        gone.contains(job.finding.mediaID)) {
      job.finding.kind = Kind::NoLongerAtService;
      job.finding.onDisk = found != Kind::Missing;
    }
    totals.add(job.finding.kind);
    if (found == Kind::Verified || found == Kind::WrongMD5) {
      totals.readFiles += 1;
      totals.readBytes += job.finding.actualSize;
    }
    progress.files += 1;
    progress.bytes += job.finding.expectedSize;
    if (callbacks.finding) callbacks.finding(job.finding);
    if (callbacks.progress) callbacks.progress(progress);
    window.pop_front();
  };

  std::string after;
  while (true) {
    if (ctx.done()) return std::unexpected(Context::canceledError());
    PIXMORA_CHECK(dir.check());
    auto row = db_.GetNextDownload(after);
    if (!row) return std::unexpected(Error::wrap("could not read the export queue", row.error()));
    if (!row->has_value()) break;
    const Media& media = **row;
    after = media.ID;
    auto place = paths->place(ctx, media);
    // Named all the same, as the export names it: the names after it come
    // out as the export's, and a copy an earlier export left is no leftover.
    bool wanted = rows.keeps(ctx, media);
    if (!place && !wanted) continue;
    if (!place) return std::unexpected(place.error());
    expected.insert(pathKey(place->file));
    // A file the next export moves to its place (its folder renamed at the
    // service, or its name written another way by an earlier version) is
    // read where it lies until then, and is no leftover there.
    if (!place->earlierFile.empty() && !lies(dir.fd(), place->relativeFile) && lies(dir.fd(), place->earlierFile)) {
      place->relativeFile = place->earlierFile;
      place->file = joinPath(destination, place->earlierFile);
      expected.insert(pathKey(place->file));
    }
    if (!wanted) continue;

    auto job = std::make_unique<Job>();
    job->path = std::move(place->file);
    job->relative = std::move(place->relativeFile);
    job->finding.mediaID = media.ID;
    job->finding.path = relativeTo(job->path, root);
    job->finding.expectedSize = media.Size;
    job->finding.expectedMD5 = media.MD5Sum;
    pool.add(job.get());
    window.push_back(std::move(job));
    if (window.size() >= kWindow) reportFront();
  }
  while (!window.empty()) reportFront();

  // What else lies in the root folder: files of removed media, strays, and
  // partial files of transfers cut short. Sorted, for a stable report.
  std::vector<std::string> files;  // below the destination
  PIXMORA_CHECK(addFilesBelow(ctx, dir.fd(), rootFolder, files));
  std::vector<std::pair<std::string, std::string>> leftovers;  // full path, path below the destination
  for (std::string& file : files) {
    std::string path = root + file.substr(rootFolder.size());
    if (!expected.contains(pathKey(path))) leftovers.emplace_back(std::move(path), std::move(file));
  }
  std::ranges::sort(leftovers);
  for (const auto& [path, relative] : leftovers) {
    VerifyFinding finding;
    finding.kind =
        path.ends_with(ExportPaths::kPartialSuffix) ? VerifyFinding::Kind::Partial : VerifyFinding::Kind::Leftover;
    if (auto media = removedAt.find(relative); media != removedAt.end()) {
      finding.kind = VerifyFinding::Kind::RemovedAtService;
      finding.mediaID = media->second;
    }
    finding.path = relativeTo(path, root);
    struct stat info {};
    if (::fstatat(dir.fd(), relative.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) finding.actualSize = info.st_size;
    totals.add(finding.kind);
    if (callbacks.finding) callbacks.finding(finding);
  }
  // What was read is what lies under the destination's path only if that
  // path still leads where it did.
  PIXMORA_CHECK(dir.check());
  return totals;
}

}  // namespace pixmora
