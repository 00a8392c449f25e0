/*
 * Finds files whose media has left the listing and, when asked, renames them into a dated folder.
 * settle() drives the work: find() narrows the paths from unlisted() to regular files, heldBack()
 * may stop the move, and moveAway() renames file by file. Paths stay relative to the destination
 * throughout and are joined with it only for messages and for the folder reported in the outcome.
 */
#include "download/sync/removed_media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <set>
#include <utility>

#include "common/system_error.h"
#include "download/naming/directories.h"
#include "download/naming/file_names.h"
#include "download/sync/emptied_folders.h"

namespace pixmora {
namespace {

// "3 files", "1 file".
std::string files(int64_t count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

}  // namespace

RemovedMedia::RemovedMedia(DB& db, const Destination& destination, std::string rootFolder, std::string removedFolder,
                           Logger& logger)
    : db_(db),
      destination_(destination),
      rootFolder_(std::move(rootFolder)),
      removedFolder_(std::move(removedFolder)),
      logger_(logger) {}

Result<std::vector<RemovedFile>> RemovedMedia::unlisted(DB& db, const std::string& rootFolder) {
  // Paths of another account's root folder (exported into the same store
  // before a sign-out) are no media of this one.
  std::string prefix = rootFolder + "/";
  std::vector<RemovedFile> found;
  auto read = db.GetUnlistedMediaPaths(prefix, [&](const MediaPath& recorded) -> Result<void> {
    for (const std::string* path : {&recorded.Path, &recorded.PreviousPath}) {
      // The two paths are tested apart, so one media can give two entries. An empty path or the
      // bare prefix fails the test, which leaves placeAway() a name to work with after it cuts the
      // root folder off.
      if (path->starts_with(prefix) && path->size() > prefix.size()) {
        found.push_back(RemovedFile{.mediaID = recorded.MediaID, .path = *path});
      }
    }
    return {};
  });
  if (!read) return std::unexpected(Error::wrap("could not read the recorded file paths", read.error()));
  return found;
}

Result<std::vector<RemovedFile>> RemovedMedia::find() const {
  auto recorded = PIXMORA_TRY(unlisted(db_, rootFolder_));
  std::vector<RemovedFile> onDisk;
  for (RemovedFile& file : recorded) {
    struct stat info {};
    // A link is not what the export wrote there: it stays out of this.
    if (::fstatat(destination_.fd(), file.path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    file.size = info.st_size;
    onDisk.push_back(std::move(file));
  }
  return onDisk;
}

std::optional<std::string> RemovedMedia::heldBack(int64_t count, const PruneGuards& guards) {
  // The first guard that applies gives the reason, so an incomplete listing is named before any
  // count is looked at.
  if (!guards.listingWhole) return "the listing of the account was not whole";
  if (guards.failedFiles > 0) {
    return files(guards.failedFiles) + " of this run could not be downloaded";
  }
  // A count equal to the limit still passes.
  if (count > guards.maxPrune) {
    return "more than the limit of " + files(guards.maxPrune) + " a run may move";
  }
  // The export as it stands: the media listed and the files to move away.
  int64_t exported = guards.listedFiles + count;
  // Multiplied out to stay in whole numbers. With 105 listed and 15 to move, exported is 120 and
  // 1500 > 10 * 120 holds the files back; with 108 listed and 12 to move, 1200 > 1200 is false and
  // they may go. With nothing listed, any file to move is the whole export, so a limit below 100
  // percent holds it.
  if (count * 100 > guards.maxPercent * exported) {
    return "more than " + std::to_string(guards.maxPercent) + "% of the export (" + std::to_string(count) + " of " +
           files(exported) + "); --max-prune-percent lifts that";
  }
  return std::nullopt;
}

std::string RemovedMedia::heldBackLine(int64_t count, const std::string& reason) {
  if (count <= 0) return "did not move files removed at the service: " + reason;
  return "did not move the " + files(count) + " removed at the service: " + reason;
}

std::string RemovedMedia::today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // When the local time cannot be worked out, the UTC date still gives the folder a valid name.
  if (localtime_r(&now, &local) == nullptr) gmtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

Result<std::string> RemovedMedia::renameFree(const std::string& from, const std::string& to,
                                             const std::string& mediaID) {
  std::string folder = parentPath(to);
  std::string name = folder.empty() ? to : to.substr(folder.size() + 1);
  // A file moved there earlier the same day keeps its name; this one takes
  // the tag an export gives a second file of one name, then a number.
  constexpr int kTries = 100;
  // The rename itself is the test for a free name, so a name taken by someone else between two
  // steps shows up as an error here and not as a lost file. Attempt 0 uses the plain name, attempt
  // 1 the tag with the ID, and attempts 2 to 99 the ID followed by that number.
  for (int attempt = 0; attempt < kTries; ++attempt) {
    std::string given = name;
    if (attempt == 1) given = taggedFileName(name, mediaID);
    if (attempt > 1) given = taggedFileName(name, mediaID + " " + std::to_string(attempt));
    std::string target = joinPath(folder, given);
    int error = destination_.renameNoReplace(from, target);
    if (error == 0) return target;
    // Only a taken name is worth another try; any other error ends the loop at once.
    if (error != EEXIST && error != ENOTEMPTY) {
      return std::unexpected(systemError("rename", joinPath(destination_.path(), from), error));
    }
  }
  return std::unexpected(Error("no free name for " + joinPath(destination_.path(), to)));
}

void RemovedMedia::removeEmptied(const std::string& path) {
  // A folder that cannot be removed stays, as one that holds anything does.
  (void)removeFoldersLeftEmpty(destination_, parentPath(path), rootFolder_);
}

std::string RemovedMedia::placeAway(const RemovedFile& file, const std::string& day) const {
  // Cuts off the root folder and its slash, so the path must lie below rootFolder_, as unlisted()
  // ensures. With root "A" and removed folder "B", "A/2019/a.jpg" becomes "B/DAY/2019/a.jpg".
  return joinPath(joinPath(removedFolder_, day), file.path.substr(rootFolder_.size() + 1));
}

Result<RemovedOutcome> RemovedMedia::moveAway(const std::vector<RemovedFile>& removed, const std::string& day) {
  RemovedOutcome outcome;
  const std::string dated = joinPath(removedFolder_, day);
  std::set<std::string> madeFolders;
  std::set<std::string> moved;  // media with a file moved
  std::set<std::string> kept;   // media with a file that stayed
  for (const RemovedFile& file : removed) {
    // A destination that is no longer the right one ends the whole move with an error. The same
    // check after a failure below tells that case from trouble with a single file, which is logged
    // and passed over.
    PIXMORA_CHECK(destination_.check());
    const std::string from = joinPath(destination_.path(), file.path);
    std::string target = placeAway(file, day);
    std::string folder = parentPath(target);
    if (!madeFolders.contains(folder)) {
      if (auto made = destination_.makeFolders(folder); !made) {
        PIXMORA_CHECK(destination_.check());
        logger_.error("could not move " + from + ": " +
                      Error::wrap("could not create directory", made.error()).message());
        kept.insert(file.mediaID);
        continue;
      }
      // Only folders that were made are remembered, so one that failed is tried again for the next
      // file that needs it.
      madeFolders.insert(folder);
    }
    auto given = renameFree(file.path, target, file.mediaID);
    if (!given) {
      PIXMORA_CHECK(destination_.check());
      logger_.error("could not move " + from + ": " + given.error().message());
      kept.insert(file.mediaID);
      continue;
    }
    logger_.error("moved " + from + " to " + joinPath(destination_.path(), *given));
    ++outcome.moved;
    moved.insert(file.mediaID);
    removeEmptied(file.path);
  }
  // With nothing moved there is nothing to flush or forget, and movedInto stays empty.
  if (outcome.moved == 0) return outcome;
  outcome.movedInto = joinPath(destination_.path(), dated);
  // The renames reach the disk before the store forgets where the files
  // were: until then a cut leaves the paths recorded, which is harmless.
  PIXMORA_CHECK(destination_.flush());
  std::vector<std::string> forget;
  for (const std::string& id : moved) {
    // A media can have one file moved and another left behind. Its record is then kept, since
    // forgetting it would hide the remaining file from the next find().
    if (!kept.contains(id)) forget.push_back(id);
  }
  // A failure here is only logged because the files have already moved; find() skips recorded
  // paths that no longer hold a file.
  if (auto forgotten = db_.DeleteMediaPaths(forget); !forgotten) {
    logger_.error("could not forget the paths of the media moved away: " + forgotten.error().message());
  }
  return outcome;
}

Result<RemovedOutcome> RemovedMedia::settle(bool prune, const PruneGuards& guards, const std::string& day) {
  RemovedOutcome outcome;
  auto found = find();
  if (!found) {
    std::string why = "could not look for files removed at the service: " + found.error().message();
    logger_.error(why);
    if (prune) outcome.heldBack = why;
    return outcome;
  }
  outcome.found = static_cast<int64_t>(found->size());
  for (const RemovedFile& file : *found) {
    logger_.error("removed at the service: " + joinPath(destination_.path(), file.path));
  }
  if (!prune || found->empty()) return outcome;
  if (auto reason = heldBack(outcome.found, guards)) {
    // Logged before the reason is moved into the outcome, which leaves the string unspecified.
    logger_.error(heldBackLine(outcome.found, *reason));
    outcome.heldBack = std::move(*reason);
    return outcome;
  }
  auto moved = PIXMORA_TRY(moveAway(*found, day));
  // moveAway() starts a fresh outcome that counts only moves, so the number found is carried over.
  moved.found = outcome.found;
  return moved;
}

}  // namespace pixmora
