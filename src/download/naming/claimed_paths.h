// ClaimedPaths: the file paths one export run has given out, so that two
// queue rows whose paths clean to the same text never share a file.
//
// The set grows with the account while a run's memory must not. The first
// kClaimsInMemory paths are kept in a table in memory (1 MiB at most), which
// a run over an account already exported asks twice per file; beyond it,
// paths go to a private temporary database on disk (deleted when the set
// goes) with a small cache. Paths, and the media they are claimed for, are
// kept as 64-bit hashes: two different paths of one run meeting on the
// same hash is far less likely than a disk error, and would only give the
// later file the name "stem (ID).ext". A path claimed for a media is its
// own: claiming it again for that media succeeds, for any other it fails; a
// folder's path belongs to no media.
// Owned and used by one run task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "db/connection.h"

namespace pixmora {

class ClaimedPaths {
 public:
  // The table in memory: 16 bytes a slot, at most three quarters of them
  // taken, and never more than kMostSlots (1 MiB).
  static constexpr size_t kMostSlots = size_t{1} << 16;
  static constexpr size_t kClaimsInMemory = kMostSlots / 4 * 3;

  static Result<ClaimedPaths> open();

  // True when `path` had not been given out before in this run, or was
  // given to the media `owner`; from now on it has been. An empty `owner`
  // (a folder) never meets its claim again.
  Result<bool> claim(const std::string& path, const std::string& owner = {});

 private:
  // One path in memory: its hash (never 0, which marks a free slot) and
  // its owner's (0 for a folder).
  struct Slot {
    uint64_t path = 0;
    uint64_t owner = 0;
  };

  explicit ClaimedPaths(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
  // The slot that holds `path`, or the free one where it belongs.
  Slot& slotFor(uint64_t path);
  void grow();
  Result<bool> claimOnDisk(uint64_t path, const std::string& owner);

  std::vector<Slot> slots_;  // open addressing, a power of two in size
  size_t held_ = 0;
  std::unique_ptr<Connection> connection_;
};

}  // namespace pixmora
