// RunStart: what an export and its dry run both begin with, in this
// order: a destination named at all, the store's lock (an export running
// meanwhile would change the queue and the files under the run's feet),
// the destination opened once (never made: an unplugged drive would fill
// the system disk instead), and the service's count of media. Called on
// the run's own thread by DownloadManager and DryRun; the RunStart then
// lives as long as the run, holding the lock.
#pragma once

#include <cstdint>
#include <string>

#include "api/api.h"
#include "common/context.h"
#include "common/error.h"
#include "db/db.h"
#include "db/store_lock.h"
#include "download/disk/destination.h"

namespace pixmora {

struct RunStart {
  StoreLock::Hold held;  // empty without a StoreLock
  Destination destination;
  int64_t mediaCount = 0;

  // `work` names the run in the destination's errors ("the export"). The
  // errors read as the run ends with them: "could not start the export: ...".
  static Result<RunStart> begin(const Context& ctx, API& api, StoreLock* storeLock, const std::string& destination,
                                std::string work);
};

// The signed-in account's e-mail address, which names the export's folders.
Result<std::string> signedInEmail(DB& store);

// The name of the folder the files of media removed at the service are
// moved into, as a file system that folds case (and refuses what FAT
// refuses) takes it when `foldsCase`.
std::string removedFolderFor(const std::string& email, bool foldsCase);

}  // namespace pixmora
