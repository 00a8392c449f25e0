// DryRun: what an export run would do, found without doing any of it: the
// files it would download, move on disk and move aside (prune), with their
// totals, whether the prune's guards would hold it back, and whether what
// it would fetch fits in the destination's free space.
//
// It reads the service (the count, the listing, the folders) and the disk,
// and writes nothing below the destination: no folder, no partial file, no
// probe file, no flush. The program's store is only read: the listing goes
// into a scratch store of the dry run's own (a temporary SQLite file, only
// the owner's, removed when the dry run ends), which starts with a copy of
// the recorded paths, so that the queue, the recorded paths and the runs
// of the program's store stay as they were. On that scratch store the dry
// run walks the same steps as a run (AccountListing, RowFilter,
// ExportPaths, QueueSurvey, MovePlan::wouldMove, RemovedMedia's find,
// heldBack and placeAway), so its verdicts are the run's. Files a run
// would answer with a 404, or fail while transferring, cannot be foreseen.
//
// It holds the store's lock as an export does, so that a running export is
// neither disturbed nor misread: with one running it ends at once with the
// lock's error.
//
// Threads: run() works on the calling thread, which also receives every
// callback; the listing's records are taken on a thread of its own, joined
// before run() returns. The API, the DB, the directoriesRepo, the StoreLock
// and the Logger outlive the DryRun; no export runs in this process
// meanwhile (the directories' cache is the export's too).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/api.h"
#include "common/context.h"
#include "common/error.h"
#include "common/logger.h"
#include "db/db.h"
#include "db/store_lock.h"
#include "download/disk/destination.h"
#include "download/naming/directories.h"
#include "download/export_options.h"
#include "download/report/status.h"

namespace pixmora {

// One file of the plan. `path` and `from` are below the root folder, as a
// run's failures and verify's findings give them; `into` is below the
// destination.
struct PlannedFile {
  enum class Action {
    Download,  // not on disk whole: fetched
    Move,      // whole at its earlier path (`from`): moved to `path`
    Prune,     // of a media removed at the service: moved aside into `into`
    Removed,   // of a media removed at the service: kept where it is
    Fail,      // cannot be placed (its folder cannot be had): `reason`
  };
  Action action = Action::Download;
  std::string mediaID;
  std::string path;
  int64_t size = 0;  // as listed; on disk for removed files
  std::string from;
  std::string into;
  std::string reason;

  // "download", "move", "prune", "removed", "fail".
  static std::string_view name(Action action);
  bool operator==(const PlannedFile&) const = default;
};

// Files and their bytes.
struct PlanCount {
  int64_t files = 0;
  int64_t bytes = 0;

  void add(int64_t size) {
    ++files;
    bytes += size;
  }
  bool operator==(const PlanCount&) const = default;
};

struct ExportPlan {
  std::string destination;
  std::string rootFolder;  // a full path
  PlanCount listed;        // the media the run's filter keeps
  std::string filters;     // the filter for a person (MediaFilter::describe), "" for none
  int64_t filteredFiles = 0;
  PlanCount downloads;
  PlanCount moves;
  PlanCount present;  // whole where they belong: left as they are
  PlanCount failed;
  PlanCount removed;  // files on disk of media the service no longer lists
  PlanCount pruned;   // of them, those a --prune run would move aside
  bool prune = false;
  std::string prunedInto;     // the dated folder, a full path; "" when none would move
  std::string pruneHeldBack;  // why a --prune run would move none of them; "" otherwise
  // The bytes still to fetch, against the free space of the destination's
  // file system (nothing when it cannot tell), mounted at `mountPoint`.
  int64_t neededBytes = 0;
  std::optional<int64_t> freeBytes;
  std::string mountPoint;

  bool fits() const { return !freeBytes || neededBytes <= *freeBytes; }
  // "not enough free space: needs X, Y free on MOUNT-POINT", or "" when it fits.
  std::string spaceShortfall() const;
};

class DryRun {
 public:
  struct Callbacks {
    std::function<void(const Status&)> progress;   // "preparing" records while listing
    std::function<void(const PlannedFile&)> file;  // downloads, moves and failures in queue order, then removed files
  };

  // `storeLock`, when given, is held while the dry run works.
  DryRun(API& api, DB& store, directoriesRepo& directories, Logger& logger, StoreLock* storeLock = nullptr)
      : api_(api), store_(store), directories_(directories), logger_(logger), storeLock_(storeLock) {}

  // The plan of an export into `destination` with `options` (transfers,
  // bandwidth and durability do not change it). Errors, as an export's
  // records word them: "could not start the export: ..." (the store in
  // use, the destination missing), "could not fetch media count from api:
  // ...", "could not list the account: ...", "could not get credentials
  // for root folder name: not signed in", and the cancellation error.
  Result<ExportPlan> run(const Context& ctx, const std::string& destination, const ExportOptions& options,
                         const Callbacks& callbacks);

 private:
  API& api_;
  DB& store_;
  directoriesRepo& directories_;
  Logger& logger_;
  StoreLock* storeLock_;
};

}  // namespace pixmora
