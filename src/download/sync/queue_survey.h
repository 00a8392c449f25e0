// QueueSurvey: what of the queue is already on disk before a run transfers
// anything, from one read of the store and one look at each file.
//
// Each queued media is looked for at the path recorded for it in an
// earlier run, or, given none yet (an export made with another store), at
// the path the naming rule most likely gives it. Its file counts as there
// when it is a regular file of the listed size, at that path or at the one
// it had before its folder or name changed at the service. From that the survey tells the bytes still to
// fetch (for the free-space check) and, for the run's walk, which rows it
// need not look at again: a row whose file the survey found where the walk
// places it is counted as present without another system call. Only the
// size is looked at: with checksums asked for, the walk still reads every
// file.
//
// A partial file's bytes are taken off what its media still needs: gone on
// from, or emptied and written again in place, it has taken that room
// already. A file of another size at the media's path is replaced only once
// its new copy is whole, so the media needs all of its size.
//
// Built and read by the run task alone. Holds 8 bytes for each file found,
// whatever the length of its path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "db/db.h"
#include "download/disk/destination.h"

namespace pixmora {

class QueueSurvey {
 public:
  // Nothing found: every media still to fetch.
  QueueSurvey() = default;
  // Where a media with no recorded path most likely lands, or nothing.
  using LikelyPath = std::function<std::optional<std::string>(const QueuedPath&)>;
  // Whether the run takes the media at all (its filter); none: every one.
  using Taken = std::function<bool(const QueuedPath&)>;

  // Looks at every queued media's file below `destination`. Fails when the
  // store cannot be read, or with the cancellation error once `ctx` ends.
  static Result<QueueSurvey> take(DB& db, const Destination& destination, const Context& ctx,
                                  const LikelyPath& likelyPath, const Taken& taken = {});

  // The bytes the queue's media still need on disk.
  int64_t bytesToFetch() const { return bytesToFetch_; }
  // The media whose files were found.
  int64_t filesFound() const { return static_cast<int64_t>(found_.size()); }
  // Whether the survey found the file of `row`, at its size, at
  // `relativeFile` (below the destination).
  bool foundWhole(const Media& row, const std::string& relativeFile) const;

 private:
  // The key of a media's file at one path, at one size.
  static uint64_t keyOf(const std::string& mediaID, const std::string& relativeFile, int64_t size);

  int64_t bytesToFetch_ = 0;
  std::vector<uint64_t> found_;  // sorted keys of the files found at their recorded paths
};

}  // namespace pixmora
