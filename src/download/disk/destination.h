// The disk room (download/disk/): the destination and what reaches its
// disk. The folder opened once (Destination), whether it folds case
// (CaseFolding), the partial files (FileWriter), the flushes that put them
// on disk before their renames (FlushBatches, FlushAhead) and the room left
// (FreeSpace). Called by the run task, the pool's threads and the flushes'
// thread; includes nothing else of the engine.
//
// Destination: the folder an export, or its verification, works in, opened
// once. Every folder and file is reached relative to that handle, so that
// when the folder's path comes to lead elsewhere (a drive unplugged, its
// mount point left bare on the system disk) nothing lands there; check()
// tells the work to end.
//
// Fixed once opened: any thread may use it at once. It must outlive the
// threads that use it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace pixmora {

class Destination {
 public:
  // Opens the folder at `path` for `work` ("the export"), which check()'s
  // error names. Fails with "the destination PATH does not exist" when it
  // is not a folder, or with the system's reason.
  static Result<Destination> open(std::string path, std::string work);
  Destination(Destination&& other) noexcept;
  Destination& operator=(Destination&&) = delete;
  ~Destination();

  const std::string& path() const { return path_; }
  // The handle that paths below the destination are relative to.
  int fd() const { return fd_; }

  // Whether the path still leads to the folder opened: "the destination
  // PATH is gone" when it leads nowhere, and "the destination PATH is no
  // longer the folder the export started in (was the drive removed?)" when
  // it leads to another one.
  Result<void> check() const;
  // Makes the folders of `relative` below the destination (0755 before the
  // umask), once check() holds. The destination itself is never made: when
  // it is gone, so is the drive it was on.
  Result<void> makeFolders(std::string_view relative) const;
  // Puts on disk everything written to the destination's file system so
  // far, folder entries included (one syncfs: cheaper than a flush of every
  // folder when many were touched).
  Result<void> flush() const;
  // Renames `from` to `to`, both below the destination, never replacing
  // what is at `to`: 0, or the errno (EEXIST when `to` is taken). File
  // systems that cannot be asked for that (some network and FUSE ones) get a
  // look first: the store lock keeps other exports out, so only the user
  // could slip a file in between.
  int renameNoReplace(const std::string& from, const std::string& to) const;

 private:
  Destination(int fd, std::string path, std::string work, dev_t device, ino_t inode)
      : fd_(fd), path_(std::move(path)), work_(std::move(work)), device_(device), inode_(inode) {}

  int fd_ = -1;
  std::string path_;
  std::string work_;
  dev_t device_;
  ino_t inode_;
};

}  // namespace pixmora
