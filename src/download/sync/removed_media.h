// RemovedMedia: the files of media that the service no longer lists, and
// their moving out of the export into the Removed folder (pruning).
//
// A media is removed at the service when the store holds the path the export
// gave it below this account's root folder, and the queue, which is always
// the last whole listing, no longer holds it (DB::GetUnlistedMediaPaths).
// Its file is still the export's to account for: at its recorded path, or
// at the path it had before (MediaPath::PreviousPath), a regular file.
// ExportPaths claims those paths for their media in every run, so no other
// media's file is ever taken for one of these.
//
// Pruning moves such files into DEST/"Pixmora Removed EMAIL"/YYYY-MM-DD/,
// each under its path below the root folder, by renames inside the
// destination that never replace a file: a name already taken there (an
// earlier prune of the same day) gets the naming rule's " (ID)" tag, then a
// number. Nothing is deleted, but folders of the export that the moves left
// empty. The folder entries are flushed before the store forgets the paths
// of the media moved: after a power cut a file is either still in the
// export and still reported, or in the Removed folder.
//
// The guards (heldBack) keep every file in place when the listing was not
// whole, when any file of the run failed, or when the moves would be more
// than the run's limit or more than a tenth of the export.
//
// Used by the run task once all of the run's files are done
// (DownloadManager), and by the Verifier and the dry run (DryRun), which only
// read (unlisted, find, heldBack, placeAway). Used
// by one thread; the DB, the Destination and the Logger outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/logger.h"
#include "db/db.h"
#include "download/disk/destination.h"

namespace pixmora {

// A file of a media removed at the service.
struct RemovedFile {
  std::string mediaID;
  std::string path;  // below the destination, as recorded: "Pixmora Download EMAIL/2019/a.jpg"
  int64_t size = 0;

  bool operator==(const RemovedFile&) const = default;
};

// What the run went through, which decides whether files may be moved away.
struct PruneGuards {
  static constexpr int64_t kDefaultMaxPrune = 100;
  // A run moves at most this share of the export, in percent.
  static constexpr int64_t kMostPercent = 10;

  bool listingWhole = true;
  int64_t failedFiles = 0;  // files of the run that could not be exported
  int64_t listedFiles = 0;  // media of the whole listing
  int64_t maxPrune = kDefaultMaxPrune;
  int64_t maxPercent = kMostPercent;  // a run that means to move more lifts it
};

// What became of the files of media removed at the service in one run.
struct RemovedOutcome {
  int64_t found = 0;  // files on disk
  int64_t moved = 0;
  std::string movedInto;  // the dated folder, a full path; "" when none moved
  std::string heldBack;   // why none moved although asked to; "" otherwise
};

class RemovedMedia {
 public:
  // `rootFolder` and `removedFolder`: the account's root folder and its
  // Removed folder, as names below the destination.
  RemovedMedia(DB& db, const Destination& destination, std::string rootFolder, std::string removedFolder,
               Logger& logger);

  // The recorded paths below `rootFolder` of media the last whole listing
  // left out, whether or not a file is there (size 0), in media id order.
  static Result<std::vector<RemovedFile>> unlisted(DB& db, const std::string& rootFolder);

  // Those of them with a regular file on disk, with its size.
  Result<std::vector<RemovedFile>> find() const;

  // Why `files` files must stay where they are, or nothing when they may
  // be moved: "the listing of the account was not whole", "1 file of this
  // run could not be downloaded", "more than the limit of 100 files a run
  // may move", "more than 10% of the export (15 of 120 files); --max-prune-percent
  // lifts that".
  static std::optional<std::string> heldBack(int64_t files, const PruneGuards& guards);

  // Where moveAway() puts `file` on `day`, below the destination, unless
  // that name is taken then (it gets the tag). Acts on nothing: the dry
  // run's look at a prune.
  std::string placeAway(const RemovedFile& file, const std::string& day) const;

  // Moves `files` into removedFolder/`day`/. A file that cannot be moved is
  // logged and stays, still reported; an error only when the destination is
  // no longer the folder the run opened. `movedInto` is set once one moved.
  Result<RemovedOutcome> moveAway(const std::vector<RemovedFile>& files, const std::string& day);

  // What a run does with them at its end: finds them, logs each, and with
  // `prune` moves them on `day` unless `guards` hold them back (told in
  // the log and in `heldBack`). A store that cannot be read is logged and
  // counts as none found.
  Result<RemovedOutcome> settle(bool prune, const PruneGuards& guards, const std::string& day);

  // The local date, "2026-12-16": the name of a prune's folder.
  static std::string today();
  // "did not move the 3 files removed at the service: REASON" (1 file ...
  // was not moved), or without a count when none is known.
  static std::string heldBackLine(int64_t files, const std::string& reason);

 private:
  // Renames the file below the destination `from` to `to`, or, when that
  // name is taken, to the first free tagged name; the name given.
  Result<std::string> renameFree(const std::string& from, const std::string& to, const std::string& mediaID);
  // Removes the folders above `path` that its move left empty, up to the
  // root folder, which stays.
  void removeEmptied(const std::string& path);

  DB& db_;
  const Destination& destination_;
  std::string rootFolder_;
  std::string removedFolder_;
  Logger& logger_;
};

}  // namespace pixmora
