// ClaimedPaths: the file paths one export run has given out, so that two
// queue rows whose paths clean to the same text never share a file.
//
// The set grows with the account while a run's memory must not, so it is
// kept in a private temporary database on disk (deleted when the set goes)
// with a small cache. Paths are kept as 64-bit hashes: two different paths
// of one run meeting on the same hash is far less likely than a disk error,
// and would only give the later file the name "stem (ID).ext". A path
// claimed for a media is its own: claiming it again for that media
// succeeds, for any other it fails; a folder's path belongs to no media.
// Owned and used by one run task.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "db/connection.h"

namespace pixmora {

class ClaimedPaths {
 public:
  static Result<ClaimedPaths> open();

  // True when `path` had not been given out before in this run, or was
  // given to the media `owner`; from now on it has been. An empty `owner`
  // (a folder) never meets its claim again.
  Result<bool> claim(const std::string& path, const std::string& owner = {});

 private:
  explicit ClaimedPaths(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
  std::unique_ptr<Connection> connection_;
};

}  // namespace pixmora
