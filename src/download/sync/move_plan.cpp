#include "download/sync/move_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/system_error.h"
#include "download/naming/directories.h"
#include "download/hashing/md5.h"
#include "download/sync/emptied_folders.h"

namespace pixmora {
namespace {

size_t depthOf(const std::string& relative) { return static_cast<size_t>(std::ranges::count(relative, '/')); }

}  // namespace

bool MovePlan::whole(const Destination& destination, const Media& row, const std::string& relative) const {
  struct stat info {};
  if (::fstatat(destination.fd(), relative.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(info.st_mode) || info.st_size != row.Size) return false;
  if (!checksum_ || row.MD5Sum.empty()) return true;
  auto sum = md5OfFile(destination.fd(), relative, destination.path() + "/" + relative);
  return sum && sameDigest(*sum, row.MD5Sum);
}

Result<bool> MovePlan::move(const Destination& destination, const Media& row, const ExportPaths::Place& place) {
  const std::string& from = place.earlierFile;
  const std::string& to = place.relativeFile;
  if (from.empty() || from == to || !whole(destination, row, from)) return false;
  PIXMORA_CHECK(destination.check());
  int error = destination.renameNoReplace(from, to);
  if (error == ENOENT) {
    // The file went meanwhile: it is downloaded.
    struct stat info {};
    if (::fstatat(destination.fd(), from.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // The row's folder was made when it was placed; should it have gone
    // since, it is made again.
    PIXMORA_CHECK(destination.makeFolders(place.relativeFolder));
    error = destination.renameNoReplace(from, to);
  }
  // Something lies at the place that is not this media's whole file: the
  // download replaces it as it always did, and the earlier file stays.
  if (error == EEXIST) return false;
  if (error != 0) return std::unexpected(systemError("rename", destination.path() + "/" + from, error));
  logger_.info("Moved " + destination.path() + "/" + from + " to " + place.file);
  std::lock_guard lock(mutex_);
  vacated_.insert(parentPath(from));
  return true;
}

std::optional<std::string> MovePlan::wouldMove(const Destination& destination, const Media& row,
                                               const ExportPaths::Place& place) const {
  const std::string& from = place.earlierFile;
  const std::string& to = place.relativeFile;
  if (from.empty() || from == to || !whole(destination, row, from)) return std::nullopt;
  // Anything at the place, even a link that leads nowhere, makes the rename
  // refuse, and the run downloads the file instead.
  struct stat info {};
  if (::fstatat(destination.fd(), to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    return std::nullopt;
  }
  return from;
}

int64_t MovePlan::removeEmptiedFolders(const Destination& destination) {
  std::vector<std::string> folders;
  {
    std::lock_guard lock(mutex_);
    folders.assign(vacated_.begin(), vacated_.end());
    vacated_.clear();
  }
  // Deepest first, so that a parent is looked at once its children went.
  std::ranges::stable_sort(folders, [](const std::string& a, const std::string& b) { return depthOf(a) > depthOf(b); });
  int64_t removed = 0;
  for (const std::string& folder : folders) {
    auto emptied = removeFoldersLeftEmpty(destination, folder, rootFolder_);
    for (const std::string& gone : emptied.removed) {
      logger_.info("Removed the emptied folder " + destination.path() + "/" + gone);
      ++removed;
    }
    if (emptied.failure) {
      logger_.warning("could not remove the emptied folder " + destination.path() + "/" + emptied.stoppedAt + ": " +
                      emptied.failure->message());
    }
  }
  return removed;
}

}  // namespace pixmora
