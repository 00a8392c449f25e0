/*
 * Counts a run's results in one in-memory summary and copies that summary to the store, holding
 * writes back unless they are forced or due. The calls that change the summary take the same mutex
 * and finish in flushLocked, which decides whether to write; a background thread covers the
 * stretches when no such call comes. The constructor must get a row id from the store first,
 * because without one the run is only counted in memory. The free functions work on what is
 * stored: they tell whether the process behind a run still lives, and which filters an export into
 * a folder used.
 */
#include "download/report/run_report.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pixmora {
namespace {

// While a run goes on, its counters reach the store when a file ends at
// most this often...
constexpr auto kFlushInterval = std::chrono::seconds(2);
// ...and at the latest this long after they changed, or after this many
// rows, however long files take and however fast they end.
constexpr auto kLongestUnwritten = std::chrono::seconds(10);
constexpr int64_t kMostUnwrittenFiles = 1000;

// The kernel draws this id anew at every boot, so an owner recorded before a restart does not
// match, even if its process id and start ticks happen to recur.
std::string bootID() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// The start time of process `pid` in clock ticks after boot (field 22 of
// its stat file), or "" when there is no such process.
std::string startTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return "";
  // The command name (field 2) may hold spaces and parentheses: the fields
  // after it start behind its last ")".
  size_t close = line.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // The text after the last ")" begins with field 3, so the twentieth word read is field 22. For
  // "42 (a) b) S 1 ..." the first word read is "S".
  for (int number = 3; number <= 22; ++number) {
    if (!(fields >> field)) return "";
  }
  return field;
}

}  // namespace

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string thisProcessOwner() {
  pid_t pid = ::getpid();
  return bootID() + ":" + std::to_string(pid) + ":" + startTimeOf(pid);
}

// Splits the owner at its first two colons: "b1:4242:98765" gives boot "b1", process 4242 and
// start "98765". Text that lacks a colon or holds no usable number counts as not alive.
bool ownerIsAlive(const std::string& owner) {
  size_t first = owner.find(':');
  size_t second = owner.find(':', first == std::string::npos ? first : first + 1);
  if (first == std::string::npos || second == std::string::npos) return false;
  if (owner.substr(0, first) != bootID()) return false;
  pid_t pid = 0;
  try {
    pid = static_cast<pid_t>(std::stol(owner.substr(first + 1, second - first - 1)));
  } catch (const std::exception&) {
    return false;
  }
  if (pid <= 0) return false;
  std::string started = startTimeOf(pid);
  // A process that is gone has an empty start time, which would equal the empty last part of an
  // owner such as "b1:4242:", so emptiness is ruled out first.
  return !started.empty() && started == owner.substr(second + 1);
}

Result<std::optional<RunSummary>> lastRunOf(DB& db) {
  auto last = PIXMORA_TRY(db.GetLastRun());
  if (last && last->Outcome == "running" && !ownerIsAlive(last->Owner)) {
    // Its process ended without ending the run: killed, crashed, or the
    // machine went down. What it wrote stays on disk and the next run
    // resumes from there, as after a stop; its counters are those of its
    // last update.
    last->Outcome = kInterrupted;
    // Both times come from the system clock, which can be set back during a run; the larger one
    // keeps the end from falling before the start.
    last->EndedAt = std::max(last->UpdatedAt, last->StartedAt);
  }
  return last;
}

namespace {

// From the working directory /home/u, "a/../out/" becomes "/home/u/out", the same key as
// "/home/u/out" itself. The path is only rewritten as text, so a symbolic link and its target get
// different keys. A lone "/" keeps its slash.
std::string exportKeyOf(const std::string& destination) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(destination, error);
  std::string normal = (error ? std::filesystem::path(destination) : absolute).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return "export_filters:" + normal;
}

}  // namespace

Result<void> recordExportInto(DB& db, const std::string& destination, const std::string& filters) {
  return db.setKey(exportKeyOf(destination), filters);
}

Result<std::optional<std::string>> filtersOfExportInto(DB& db, const std::string& destination) {
  auto recorded = PIXMORA_TRY(db.getKey(exportKeyOf(destination)));
  // The test is whether a record exists, not whether it has text: a stored "" is an answer, the
  // whole account, and must not fall through to the last run.
  if (recorded) return recorded;
  auto last = PIXMORA_TRY(db.GetLastRun());
  if (last && exportKeyOf(last->Destination) == exportKeyOf(destination)) return last->Filters;
  return std::nullopt;
}

RunReport::RunReport(DB& db, Logger& logger, std::string destination, std::string filters)
    : db_(db), logger_(logger), lastFlush_(std::chrono::steady_clock::now()) {
  run_.Filters = std::move(filters);
  run_.StartedAt = nowMillis();
  run_.UpdatedAt = run_.StartedAt;
  run_.Outcome = "running";
  run_.Destination = std::move(destination);
  run_.Owner = thisProcessOwner();
  if (auto gone = db_.GetGoneMedia()) {
    gone_.insert(gone->begin(), gone->end());
  } else {
    logger_.error("could not read the media no longer at the service: " + gone.error().message());
  }
  auto id = db_.BeginRun(run_);
  if (!id) {
    logger_.error("could not record the export run: " + id.error().message());
    // The id stays 0, which flushLocked and fileFailed take as having no row to write to, and no
    // flusher thread is needed.
    return;
  }
  run_.ID = *id;
  // Started last, since the thread reads the summary and the flush time set above.
  flusher_ = std::jthread([this](std::stop_token stop) { flushWhileQuiet(std::move(stop)); });
}

RunReport::~RunReport() {
  flusher_.request_stop();
  // Joined before the mutex is taken: the flusher needs that mutex to come out of its wait, so
  // joining with it held would deadlock.
  if (flusher_.joinable()) flusher_.join();
  std::lock_guard lock(mutex_);
  if (ended_) return;
  ended_ = true;
  run_.Outcome = "stopped";
  run_.EndedAt = nowMillis();
  flushLocked(true);
}

void RunReport::flushWhileQuiet(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested() && !ended_) {
    wake_.wait_until(lock, stop, lastFlush_ + kLongestUnwritten, [] { return false; });
    if (stop.stop_requested() || ended_) return;
    // Another call may have flushed during the sleep. If the wait was set to end at 10 s and a
    // flush came at 7 s, only 3 s have passed, so nothing is written and the next wait runs to 17
    // s.
    if (unwritten_ && std::chrono::steady_clock::now() - lastFlush_ >= kLongestUnwritten) flushLocked(true);
  }
}

void RunReport::listed(int64_t files, int64_t bytes, const std::string& rootFolder, int64_t filteredFiles) {
  std::lock_guard lock(mutex_);
  run_.ListedFiles = files;
  run_.FilteredFiles = filteredFiles;
  run_.ListedBytes = bytes;
  run_.RootFolder = rootFolder;
  flushLocked(true);
}

void RunReport::fileDone(FileOutcome outcome, const Media& row) {
  std::lock_guard lock(mutex_);
  switch (outcome) {
    case FileOutcome::Downloaded:
      run_.ExportedFiles += 1;
      run_.ExportedBytes += row.Size;
      break;
    case FileOutcome::Present:
      run_.PresentFiles += 1;
      run_.PresentBytes += row.Size;
      break;
    case FileOutcome::Moved:
      run_.MovedFiles += 1;
      run_.MovedBytes += row.Size;
      break;
    case FileOutcome::NotFound:
      run_.NotFoundFiles += 1;
      // Only an id not yet in the set goes to the store, so a media already known to be gone costs
      // no write.
      if (gone_.insert(row.ID).second) {
        if (auto added = db_.AddGoneMedia(row.ID); !added) {
          logger_.error("could not record a media no longer at the service: " + added.error().message());
        }
      }
      break;
  }
  // Downloaded, or on disk as listed: nothing is missing any more.
  if (outcome != FileOutcome::NotFound) serviceHasLocked(row.ID);
  if (outcome != FileOutcome::NotFound) {
    // Every outcome but NotFound lands in one of these two counters, so together they equal the
    // exported, present and moved files.
    if (row.MD5Sum.empty()) {
      run_.UnverifiableFiles += 1;
    } else {
      run_.VerifiedFiles += 1;
    }
  }
  flushLocked(false);
}

void RunReport::fileFailed(const Media& row, const std::string& path, const std::string& reason) {
  std::lock_guard lock(mutex_);
  run_.FailedFiles += 1;
  // The service gave an answer other than 404, or the file could not be
  // placed: either way it is not known to be gone.
  serviceHasLocked(row.ID);
  if (run_.ID != 0) {
    RunFailure failure{.MediaID = row.ID, .Path = relativeToRoot(path), .Reason = reason};
    if (auto added = db_.AddRunFailure(run_.ID, failure); !added) {
      logger_.error("could not record a failed file: " + added.error().message());
    }
  }
  flushLocked(false);
}

void RunReport::removed(const RemovedOutcome& outcome) {
  std::lock_guard lock(mutex_);
  run_.RemovedFiles = outcome.found;
  run_.PrunedFiles = outcome.moved;
  run_.PrunedInto = outcome.movedInto;
  run_.PruneHeldBack = outcome.heldBack;
  // Forced because these figures are not among the rows flushLocked counts, and no later file may
  // come to carry them out.
  flushLocked(true);
}

void RunReport::removalsUnjudged(const std::string& reason) {
  std::lock_guard lock(mutex_);
  run_.RemovalsUnjudged = reason;
  flushLocked(true);
}

void RunReport::end(const Status& finalRecord, const Context& ctx) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  ended_ = true;
  // The stage is checked before the context, so a run that finished stays "finished" even if a
  // cancel arrived at the last moment.
  if (finalRecord.Stage == RunStage::Finished) {
    run_.Outcome = "finished";
    run_.Error = finalRecord.Error;
  } else if (ctx.done()) {
    run_.Outcome = "stopped";
  } else {
    run_.Outcome = "failed";
    run_.Error = finalRecord.Error;
  }
  run_.EndedAt = nowMillis();
  flushLocked(true);
}

// The callback runs with the mutex held, so it must not call back into this report. For the same
// reason, once this returns, no call of the previous callback is still going on.
void RunReport::setBeforeWrite(std::function<void()> beforeWrite) {
  std::lock_guard lock(mutex_);
  beforeWrite_ = std::move(beforeWrite);
}

RunSummary RunReport::summary() {
  std::lock_guard lock(mutex_);
  return run_;
}

std::string RunReport::failedFilesError(int64_t failedFiles) {
  if (failedFiles == 0) return "";
  return std::to_string(failedFiles) + (failedFiles == 1 ? " file" : " files") + " could not be downloaded";
}

std::string RunReport::finishedError(int64_t failedFiles, int64_t notFoundFiles) {
  std::string text = failedFilesError(failedFiles);
  if (notFoundFiles == 0) return text;
  std::string count = std::to_string(notFoundFiles);
  std::string gone = notFoundFiles == 1 ? " is no longer at the service" : " are no longer at the service";
  // The noun is needed only when no failure text comes before it: 1 and 1 give "1 file could not
  // be downloaded, 1 is no longer at the service".
  if (text.empty()) return count + (notFoundFiles == 1 ? " file" : " files") + gone;
  return text + ", " + count + gone;
}

void RunReport::serviceHasLocked(const std::string& id) {
  if (gone_.erase(id) == 0) return;
  if (auto forgotten = db_.DeleteGoneMedia(id); !forgotten) {
    logger_.error("could not record a media no longer at the service: " + forgotten.error().message());
  }
}

void RunReport::flushLocked(bool force) {
  if (run_.ID == 0) return;
  auto now = std::chrono::steady_clock::now();
  int64_t files = run_.ExportedFiles + run_.PresentFiles + run_.MovedFiles + run_.NotFoundFiles + run_.FailedFiles;
  // Set before the early return, so that the flusher learns of changes held back here.
  unwritten_ = true;
  // If the last write came at 400 rows, an unforced call within two seconds is held back up to row
  // 1,399 and row 1,400 is written.
  if (!force && now - lastFlush_ < kFlushInterval && files - filesAtLastFlush_ < kMostUnwrittenFiles) return;
  lastFlush_ = now;
  filesAtLastFlush_ = files;
  unwritten_ = false;
  run_.UpdatedAt = nowMillis();
  // Must come before the update, or a crash between the two could leave the store counting files
  // that are not yet on disk.
  if (beforeWrite_ && !ended_) beforeWrite_();
  if (auto updated = db_.UpdateRun(run_); !updated) {
    logger_.error("could not record the export run: " + updated.error().message());
  }
}

std::string RunReport::relativeToRoot(const std::string& path) const {
  namespace fs = std::filesystem;
  if (run_.RootFolder.empty()) return path;
  std::string relative = fs::path(path).lexically_relative(run_.RootFolder).string();
  // With root /a, "/a/b/c.jpg" becomes "b/c.jpg". The result is empty when no relative form
  // exists, as for a relative path against a full root, and the path is then kept as given.
  return relative.empty() ? path : relative;
}

}  // namespace pixmora
