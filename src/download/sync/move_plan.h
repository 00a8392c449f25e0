// The sync room (download/sync/): keeping the export in step with the
// account. Files moved to their new paths (MovePlan), files of media
// removed at the service (RemovedMedia), the folders both leave empty
// (removeFoldersLeftEmpty), the media a run takes (MediaFilter, RowFilter)
// and what of the queue is on disk already (QueueSurvey). Called by the run
// task, the dry run and the pool's threads (moves); includes the disk,
// hashing and naming rooms, never report/ or the run.
//
// MovePlan: moves on disk, in place of downloads, for the files of media
// that the export now gives another path (their folder renamed or moved at
// the service, or the media moved to another folder), and the removal of the
// folders those moves left empty.
//
// ExportPaths gives each row its place and, when the store recorded another
// path for the media, the earlier path its file may still lie at. When the
// file at that earlier path is whole (a regular file of the listed size, and
// with `checksum` of the listed MD5 sum), move() renames it to the row's
// place within the destination (renameat2 with RENAME_NOREPLACE on the
// destination's handle): a move never overwrites a file. The place's path
// was claimed for this media alone (ExportPaths), so names that swap or
// chain between media get the " (ID)" tag as a download would, and no move
// takes the path another media's file lies at. The store records the new
// path (with the earlier one as its previous path) before the rename: a
// crash between the two leaves the file at the previous path, where the next
// run finds it and moves it then. The rename reaches the disk with the
// run's flushes of the destination, before the run reports it done.
//
// Once the transfers have ended, removeEmptiedFolders() removes each folder
// a file was moved out of when it is now empty, and its parents as they
// become empty, never the root folder nor anything above it; a folder that
// holds anything at all stays.
//
// wouldMove() tells what move() would do without doing it, for the dry run
// (DryRun).
//
// Threads: move() is called from the transfer pool's threads, several at
// once; removeEmptiedFolders() by the run task after them. The Logger
// outlives the plan.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/error.h"
#include "common/logger.h"
#include "db/db.h"
#include "download/disk/destination.h"
#include "download/naming/export_paths.h"

namespace pixmora {

class MovePlan {
 public:
  // `rootFolder`: the root folder's path below the destination, which is
  // never removed.
  MovePlan(std::string rootFolder, bool checksum, Logger& logger)
      : rootFolder_(std::move(rootFolder)), checksum_(checksum), logger_(logger) {}
  MovePlan(const MovePlan&) = delete;
  MovePlan& operator=(const MovePlan&) = delete;

  // Moves the row's file from its earlier path to its place; false when
  // there is nothing to move (no earlier path, no whole file there, or the
  // place already taken by a file), and the row is then downloaded. Fails
  // with the system's error when the rename fails otherwise ("rename FROM:
  // ..."), or when the destination is no longer the folder the run began in.
  Result<bool> move(const Destination& destination, const Media& row, const ExportPaths::Place& place);

  // The earlier path (below the destination) that move() would move the
  // row's file from now, or nothing when it would move none. Acts on
  // nothing and remembers nothing: the dry run's look at a move.
  std::optional<std::string> wouldMove(const Destination& destination, const Media& row,
                                       const ExportPaths::Place& place) const;

  // Removes the folders the moves emptied (see above); how many went.
  // Folders that cannot be removed are left as they are.
  int64_t removeEmptiedFolders(const Destination& destination);

 private:
  // Whether the file at `relative` is `row`'s, whole.
  bool whole(const Destination& destination, const Media& row, const std::string& relative) const;

  const std::string rootFolder_;
  const bool checksum_;
  Logger& logger_;
  std::mutex mutex_;
  std::set<std::string> vacated_;  // guarded by mutex_: folders files were moved out of, below the destination
};

}  // namespace pixmora
