// DownloadManager: the export engine's front, holding the run slot.
//
// Start() takes the slot and runs one export on a task of its own, handing
// back that run's stream of Status records; Stop() cancels the run and frees
// the slot; Clear() does the same and empties the queue. The slot stays
// taken after a run ends by itself, until Stop() or Clear().
//
// Threads: Start, Stop and Clear may come from any thread; `lock` makes them
// take turns. Each run task first waits for the run before it to end, so
// two runs never work at once. The manager owns the newest run task (which
// owns the one before it) and joins it when destroyed. API, DB,
// directoriesRepo and Logger must outlive the manager.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api/api.h"
#include "common/context.h"
#include "common/logger.h"
#include "db/db.h"
#include "download/directories.h"
#include "download/status.h"

namespace pixmora {

class ProgressTask;
class RunReport;

// How a run treats what it finds on disk.
struct ExportOptions {
  // A file already there with the expected size is kept only when its MD5
  // sum matches the service's too; otherwise it is downloaded again.
  bool checksum = false;
};

class DownloadManager {
 public:
  DownloadManager(API& api, DB& db, directoriesRepo& directories, Context mainCtx,
                  Logger& logger);
  ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // The new run's stream, or nullptr when the slot is taken.
  std::shared_ptr<StatusStream> Start(const std::string& destination, ExportOptions options = {});
  void Stop();
  Result<void> Clear();

 private:
  struct Run;

  std::optional<Context> startDownloadContext(const std::string& destination);
  void stopLocked();
  void innerStart(const Context& ctx, StatusStream& stream, const std::string& destination,
                  const ExportOptions& options);
  Result<void> downloadMedia(const Context& ctx, int64_t mediaCount, StatusStream& stream);
  Result<void> downloadFile(Run& run, const Media& row, Status& running);
  Result<void> downloadFileWithCounter(Run& run, const std::string& url, BodySink& file,
                                       const Status& running, const std::string& expectedMD5);

  API& api;
  DB& db;
  directoriesRepo& directories;
  Context mainCtx;
  Logger& logger;

  std::mutex lock;
  std::optional<Context> downloadCtx;  // guarded by lock: the slot's run, cancelled by Stop
  std::string path;                    // guarded by lock: the latest destination
  std::jthread lastRun;                // guarded by lock: the newest run task
};

}  // namespace pixmora
