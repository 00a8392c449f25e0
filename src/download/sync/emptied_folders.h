// removeFoldersLeftEmpty: takes away the folders that moving files out of
// them left empty, from one folder upward, below a top folder that always
// stays. Called by MovePlan (files moved to their new paths) and
// RemovedMedia (files moved into the Removed folder), on the run task,
// once their files have gone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "download/disk/destination.h"

namespace pixmora {

// What removeFoldersLeftEmpty did: the folders it removed, deepest first; the
// folder it stopped at, with the error when that folder could not be removed
// for another reason than holding something.
struct EmptiedFolders {
  std::vector<std::string> removed;
  std::string stoppedAt;
  std::optional<Error> failure;
};

// Removes `folder` (relative to `destination`), then each parent in turn,
// while each is empty and lies below `top` (itself never removed); stops at
// the first that still holds anything.
EmptiedFolders removeFoldersLeftEmpty(const Destination& destination, std::string folder, const std::string& top);

}  // namespace pixmora
