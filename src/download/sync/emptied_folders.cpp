/*
 * Climbs from a folder towards its top, removing each one the system accepts as empty.
 */
#include "download/sync/emptied_folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/system_error.h"
#include "download/naming/directories.h"

namespace pixmora {

EmptiedFolders removeFoldersLeftEmpty(const Destination& destination, std::string folder, const std::string& top) {
  EmptiedFolders emptied;
  // The slash matters: with top "Export", "Export/2019" is climbed, but "Export" itself and
  // "Export2/a" are not.
  const std::string inside = top + "/";
  while (folder.starts_with(inside)) {
    // The system refuses a folder with contents, so no separate emptiness check is needed.
    if (::unlinkat(destination.fd(), folder.c_str(), AT_REMOVEDIR) != 0) {
      int error = errno;
      // A folder that still holds anything, or that went meanwhile, ends the climb quietly.
      if (error != ENOTEMPTY && error != EEXIST && error != ENOENT) {
        emptied.failure = systemError("rmdir", folder, error);
      }
      emptied.stoppedAt = folder;
      break;
    }
    emptied.removed.push_back(folder);
    folder = parentPath(folder);
  }
  return emptied;
}

}  // namespace pixmora
