// DownloadManager: the export engine's front, holding the run slot.
//
// Start() takes the slot and runs one export on a task of its own, handing
// back that run's stream of Status records; Stop() cancels the run and frees
// the slot; Clear() does the same and empties the queue. The slot stays
// taken after a run ends by itself, until Stop() or Clear().
//
// A file that fails for good (a wrong MD5 after a whole fresh download, 403,
// 410, a name the file system refuses, a request still failing after its
// retries) is logged, counted as done and skipped; the run then finishes
// with "N files could not be downloaded". What ends a run: the sign-in
// refused, the listing failing, the destination gone or unwritable, a full
// disk, a cancel. While it works, a run holds the store's lock.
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
#include "download/counting_writer.h"
#include "download/export_paths.h"
#include "download/run_report.h"
#include "download/directories.h"
#include "download/status.h"

namespace pixmora {

class ProgressTask;

// How a run treats what it finds on disk.
struct ExportOptions {
  // A file already there with the expected size is kept only when its MD5
  // sum matches the service's too; otherwise it is downloaded again.
  bool checksum = false;
};

class DownloadManager {
 public:
  // `storeLock`, when given, is held by every run while it works.
  DownloadManager(API& api, DB& db, directoriesRepo& directories, Context mainCtx,
                  Logger& logger, StoreLock* storeLock = nullptr);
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
  void setCaseProbe(CaseProbe probe) { caseProbe = std::move(probe); }
  // The probe file's answer for `dir`.
  static Result<bool> ignoresCase(const std::string& dir);

 private:
  struct Run;

  std::optional<Context> startDownloadContext();
  void stopLocked();
  void innerStart(const Context& ctx, StatusStream& stream, const std::string& destination,
                  const ExportOptions& options);
  Result<void> downloadMedia(const Context& ctx, int64_t mediaCount, StatusStream& stream);
  Result<void> resolveFolders(Run& run);
  Result<void> downloadFile(Run& run, const Media& row, Status& running);
  // How the row's file ended, or nothing when it failed for good (with
  // `reason` told); an error ends the run.
  Result<std::optional<FileOutcome>> exportFile(Run& run, const Media& row, const ExportPaths::Place& place,
                                                const Status& running, std::string& reason);
  Result<void> downloadFileWithCounter(Run& run, const Media& row, FileWriter& file,
                                       const Status& running);
  Result<void> receive(Run& run, const Media& row, FileWriter& file, CounterWriter& counter, bool& whole);

  API& api;
  DB& db;
  directoriesRepo& directories;
  Context mainCtx;
  Logger& logger;
  StoreLock* storeLock;
  CaseProbe caseProbe = &DownloadManager::ignoresCase;

  std::mutex lock;
  std::optional<Context> downloadCtx;  // guarded by lock: the slot's run, cancelled by Stop
  std::jthread lastRun;                // guarded by lock: the newest run task
};

}  // namespace pixmora
