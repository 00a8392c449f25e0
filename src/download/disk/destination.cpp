/*
 * Holds one directory handle together with the device and inode it had when opened. Work below the
 * folder goes through the handle, while check() alone looks the path up again and compares
 * identities. makeFolders() runs that check first; renameNoReplace() and flush() do not.
 */
#include "download/disk/destination.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/system_error.h"

namespace pixmora {

Result<Destination> Destination::open(std::string path, std::string work) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::unexpected(Error("the destination " + path + " does not exist"));
    }
    return std::unexpected(systemError("open", path, errno));
  }
  // Read from the handle rather than the path, so the identity kept is that of the folder really
  // opened.
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // The error is built before close(), which may change errno; no Destination owns the handle
    // yet, so it is closed by hand.
    Error err = systemError("stat", path, errno);
    ::close(fd);
    return std::unexpected(err);
  }
  return Destination(fd, std::move(path), std::move(work), info.st_dev, info.st_ino);
}

// The source is left with -1, which its destructor skips; otherwise the handle would be closed
// twice.
Destination::Destination(Destination&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      work_(std::move(other.work_)),
      device_(other.device_),
      inode_(other.inode_) {}

Destination::~Destination() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> Destination::check() const {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) return std::unexpected(Error("the destination " + path_ + " is gone"));
  // Inode numbers are unique only within one device, so both must match.
  if (info.st_dev != device_ || info.st_ino != inode_) {
    return std::unexpected(Error("the destination " + path_ + " is no longer the folder " + work_ +
                                 " started in (was the drive removed?)"));
  }
  return {};
}

Result<void> Destination::makeFolders(std::string_view relative) const {
  PIXMORA_CHECK(check());
  std::string below;
  // Makes one level per turn, parents first: "2024//05" makes "2024", then "2024/05", the empty
  // part being skipped.
  while (!relative.empty()) {
    size_t slash = relative.find('/');
    std::string_view part = relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (part.empty()) continue;
    if (!below.empty()) below += "/";
    below += part;
    if (::mkdirat(fd_, below.c_str(), 0755) == 0) continue;
    // Saved because the fstatat below can overwrite errno.
    int error = errno;
    struct stat info {};
    // Links are followed here, so a link to a folder passes as a folder.
    if (error == EEXIST && ::fstatat(fd_, below.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode)) continue;
    // Something other than a folder is in the way: "not a directory" tells more than "exists".
    return std::unexpected(systemError("mkdir", path_ + "/" + below, error == EEXIST ? ENOTDIR : error));
  }
  return {};
}

int Destination::renameNoReplace(const std::string& from, const std::string& to) const {
  if (::renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two mean the flag or the call is not supported; other errors are the rename's real
  // outcome.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat info {};
  // Links are not followed, so even a dangling one counts as taking the name.
  if (::fstatat(fd_, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(fd_, from.c_str(), fd_, to.c_str()) == 0) return 0;
  return errno;
}

Result<void> Destination::flush() const {
  if (::syncfs(fd_) != 0) return std::unexpected(systemError("syncfs", path_, errno));
  return {};
}

}  // namespace pixmora
