// The naming room (download/naming/): where each media lands. The
// service's folders and their paths (directoriesRepo), file and folder
// names made safe for the disk (file_names.h), the paths the run claims in
// queue order (ClaimedPaths) and each row's place (ExportPaths). Called by
// the run task and the verifier's walk; includes nothing else of the engine.
//
// ExportPaths: where each queue row of an export lands on disk, the one
// naming rule that the export and its verification share.
//
// A row's folder is the destination joined with its remote directory's
// path (with the root folder in place of the top directory "root"). Its
// file is named by exportFileName (cleaned, never empty, short enough for
// the file system); when an earlier row of the same walk, or a folder,
// already took that path, the name gets " (ID)" before its extension.
// Folders are claimed first (resolveFolders), so that a file named like a
// folder beside it always yields to the folder. On a destination that takes
// "A" and "a" for one name (FAT, exFAT), paths are compared case-folded
// (foldCase), and what those file systems refuse or drop in a file or
// folder name is escaped (fatSafeName). Rows must be
// placed once each, in queue order, for the names to come out the same
// every time.
//
// Owned and used by one thread (the run task, or the verification's walk).
// The directoriesRepo outlives it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "db/db.h"
#include "download/naming/claimed_paths.h"
#include "download/naming/directories.h"
#include "download/naming/file_names.h"

namespace pixmora {

// The store that keeps the paths given in earlier runs, and whether a walk
// records those it gives (an export does, a verification only reads).
struct PathRecords {
  DB* store = nullptr;  // none: every path is given by the rule alone
  bool write = false;
};

class ExportPaths {
 public:
  // Where one row goes: its folder and its file, as full paths, and both
  // below the destination.
  struct Place {
    std::string folder;
    std::string file;
    std::string relativeFolder;
    std::string relativeFile;
    // Below the destination, where the media's file may still lie when the
    // store recorded another path for it: the path it had until now, or
    // the previous one while the file has not reached its recorded path
    // (a run ended between recording a path and moving the file there);
    // empty when there is none. MovePlan moves the file from there.
    std::string earlierFile;
  };

  // Marks a file still being received: "NAME+partial".
  static constexpr std::string_view kPartialSuffix = pixmora::kPartialSuffix;

  // Fails only when the private store of names given out cannot be made.
  static Result<ExportPaths> open(directoriesRepo& directories, std::string destination, std::string rootFolder,
                                  bool foldsCase = false, PathRecords records = {});

  // Resolves the directories `ids` (those the queue's rows name) and claims
  // their folders, then the recorded paths for their media. A directory that cannot be had is kept with its error
  // for place() to report; `endsTheWalk` picks the errors that end it all
  // (a cancel, say), which are returned.
  // Up to kLookupsAtOnce directories are asked for at a time.
  using Judge = std::function<bool(const Error&)>;
  Result<void> resolveFolders(const Context& ctx, const std::vector<std::string>& ids, const Judge& endsTheWalk);

  // Folders are looked up before any file is placed, so their lookups take
  // nothing from the transfers: as many at once as an export ever keeps
  // transfers going.
  static constexpr size_t kLookupsAtOnce = 32;

  // How many of a media's tagged names a recorded path is compared with: a
  // media takes its Nth only when N-1 others were taken first, which needs
  // as many names of the service shaped like its tags.
  static constexpr int kMostTagAttempts = 16;

  // The next row's place. Asks the service for directories not seen before
  // (hence the context); "could not get path: ..." when one cannot be had.
  Result<Place> place(const Context& ctx, const Media& row);
  // The same for a row read with its recorded paths (DB::GetNextDownloads):
  // the store is not asked again.
  Result<Place> place(const Context& ctx, const Media& row, const std::optional<MediaPath>& recorded);

  // The path below the destination the rule gives a media of that folder
  // and name while no other media holds it: where a media given no path
  // yet most likely lands. Claims and records nothing; nothing when its
  // folder cannot be had.
  std::optional<std::string> likelyPath(const Context& ctx, const std::string& directoryID, const std::string& filename,
                                        const std::string& mediaID);

  const std::string& destination() const { return destination_; }
  // The root folder as a full path below the destination.
  std::string rootFolderPath() const;
  // The root folder's name, as the paths below the destination begin.
  const std::string& rootFolder() const { return rootFolder_; }
  bool foldsCase() const { return foldsCase_; }

 private:
  ExportPaths(directoriesRepo& directories, std::string destination, std::string rootFolder, ClaimedPaths claimed,
              bool foldsCase, PathRecords records)
      : directories_(&directories),
        destination_(std::move(destination)),
        rootFolder_(std::move(rootFolder)),
        claimed_(std::move(claimed)),
        foldsCase_(foldsCase),
        records_(records) {}

  // `owner`: the media the path is for; empty for a folder.
  Result<bool> claim(const std::string& relative, const std::string& owner = {});
  Result<void> claimRecorded();
  // The file name of `row` in `relativeFolder`: its `recorded` one while
  // that still fits, else the rule's.
  Result<std::string> nameFor(const Media& row, const std::string& relativeFolder,
                              const std::optional<MediaPath>& recorded);
  // A directory's path as a folder below the destination.
  std::string folderBelow(std::string_view directoryPath) const;

  directoriesRepo* directories_;
  std::string destination_;
  std::string rootFolder_;
  ClaimedPaths claimed_;
  bool foldsCase_;
  PathRecords records_;
  // Directories that could not be resolved, with why: their rows fail
  // without asking again. Only what failed is kept.
  std::unordered_map<std::string, Error> unresolved_;
  // Whether the recorded paths were claimed (claimRecorded), and the media
  // whose recorded path was taken before theirs: by a folder, or by another
  // media recorded at the same path.
  bool recordedClaimed_ = false;
  std::unordered_set<std::string> recordedNotOwned_;
};

}  // namespace pixmora
