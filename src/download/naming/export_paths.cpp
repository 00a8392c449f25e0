#include "download/naming/export_paths.h"

namespace pixmora {
namespace {

// A path below the destination: no leading separator, so that a file and a
// folder of the same place compare alike.
std::string below(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

}  // namespace

Result<ExportPaths> ExportPaths::open(directoriesRepo& directories, std::string destination, std::string rootFolder,
                                      bool foldsCase, PathRecords records) {
  auto claimed = PIXMORA_TRY(ClaimedPaths::open());
  if (foldsCase) rootFolder = fatSafeName(rootFolder);
  return ExportPaths(directories, std::move(destination), std::move(rootFolder), std::move(claimed), foldsCase,
                     records);
}

std::string ExportPaths::rootFolderPath() const { return joinPath(destination_, rootFolder_); }

std::string ExportPaths::folderBelow(std::string_view directoryPath) const {
  std::string relative = applyRootRule(directoryPath, rootFolder_);
  // The file systems that fold case (FAT, exFAT) also refuse some
  // characters and drop a trailing "." or " " of a folder's name.
  return foldsCase_ ? fatSafePath(relative) : relative;
}

Result<bool> ExportPaths::claim(const std::string& relative, const std::string& owner) {
  auto fresh = claimed_.claim(foldsCase_ ? foldCase(relative) : relative, owner);
  if (!fresh) return std::unexpected(Error::wrap("could not claim file name", fresh.error()));
  return *fresh;
}

Result<void> ExportPaths::resolveFolders(const Context& ctx, const std::vector<std::string>& ids,
                                         const Judge& endsTheWalk) {
  if (auto fetched = directories_->Prefetch(ctx, ids, kLookupsAtOnce); !fetched) {
    return std::unexpected(Error::wrap("could not get path", fetched.error()));
  }
  for (const std::string& id : ids) {
    auto path = directories_->GetPath(ctx, id);
    if (!path) {
      if (endsTheWalk(path.error())) return std::unexpected(Error::wrap("could not get path", path.error()));
      unresolved_.emplace(id, path.error());
      continue;
    }
    // Claimed from the deepest up: a folder found claimed has its parents
    // claimed too.
    std::string relative = folderBelow(*path);
    while (!relative.empty()) {
      if (!PIXMORA_TRY(claim(relative))) break;
      size_t slash = relative.find_last_of('/');
      relative.resize(slash == std::string::npos ? 0 : slash);
    }
  }
  return claimRecorded();
}

Result<void> ExportPaths::claimRecorded() {
  if (records_.store == nullptr) return {};
  // After the folders: a recorded file where a folder now belongs yields to
  // it, as a new name would, and its media is named anew.
  auto claimed = records_.store->GetMediaPaths([this](const MediaPath& recorded) -> Result<void> {
    if (!PIXMORA_TRY(claim(recorded.Path, recorded.MediaID))) recordedNotOwned_.insert(recorded.MediaID);
    if (!recorded.PreviousPath.empty()) (void)PIXMORA_TRY(claim(recorded.PreviousPath, recorded.MediaID));
    return {};
  });
  if (!claimed) return std::unexpected(Error::wrap("could not read the recorded file paths", claimed.error()));
  recordedClaimed_ = true;
  return {};
}

Result<std::string> ExportPaths::nameFor(const Media& row, const std::string& relativeFolder,
                                         const std::optional<MediaPath>& recorded) {
  std::string name = exportFileName(row.Filename, row.ID, foldsCase_);
  auto given = [&](int attempt) { return attempt == 0 ? name : taggedFileName(name, row.ID, attempt); };
  // Kept while it is still this folder and a name the rule gives this
  // media, plain or tagged: a media renamed or moved at the service is
  // named anew.
  if (recorded && parentPath(recorded->Path) == relativeFolder) {
    for (int attempt = 0; attempt <= kMostTagAttempts; ++attempt) {
      std::string candidate = given(attempt);
      if (recorded->Path != below(relativeFolder, candidate)) continue;
      // Claimed for it before any file was named, its recorded path is
      // still its own unless that claim failed: no need to ask again.
      bool owned = recordedClaimed_ ? !recordedNotOwned_.contains(row.ID) : PIXMORA_TRY(claim(recorded->Path, row.ID));
      if (owned) return candidate;
      break;
    }
  }
  // The plain name, else the tagged one. A name of the service may read
  // like a tag ("IMG (42).jpg"), so that one may be taken too: the next
  // attempt's tag is another name. Each claim that fails is of a path
  // given out before, and those are finitely many.
  for (int attempt = 0;; ++attempt) {
    std::string candidate = given(attempt);
    if (PIXMORA_TRY(claim(below(relativeFolder, candidate), row.ID))) return candidate;
  }
}

std::optional<std::string> ExportPaths::likelyPath(const Context& ctx, const std::string& directoryID,
                                                   const std::string& filename, const std::string& mediaID) {
  if (unresolved_.contains(directoryID)) return std::nullopt;
  auto dirPath = directories_->GetPath(ctx, directoryID);
  if (!dirPath) return std::nullopt;
  return below(folderBelow(*dirPath), exportFileName(filename, mediaID, foldsCase_));
}

Result<ExportPaths::Place> ExportPaths::place(const Context& ctx, const Media& row) {
  std::optional<MediaPath> recorded;
  if (records_.store != nullptr) {
    auto read = records_.store->GetMediaPath(row.ID);
    if (!read) return std::unexpected(Error::wrap("could not read the recorded file path", read.error()));
    recorded = std::move(*read);
  }
  return place(ctx, row, recorded);
}

Result<ExportPaths::Place> ExportPaths::place(const Context& ctx, const Media& row,
                                              const std::optional<MediaPath>& recorded) {
  if (auto known = unresolved_.find(row.DirectoryID); known != unresolved_.end()) {
    return std::unexpected(Error::wrap("could not get path", known->second));
  }
  auto dirPath = directories_->GetPath(ctx, row.DirectoryID);
  if (!dirPath) return std::unexpected(Error::wrap("could not get path", dirPath.error()));
  Place place;
  place.relativeFolder = folderBelow(*dirPath);
  place.folder = joinPath(destination_, place.relativeFolder);
  std::string name = PIXMORA_TRY(nameFor(row, place.relativeFolder, recorded));
  place.file = joinPath(place.folder, name);
  place.relativeFile = below(place.relativeFolder, name);
  if (recorded) place.earlierFile = recorded->Path != place.relativeFile ? recorded->Path : recorded->PreviousPath;
  // Recorded before any byte reaches the path, so that a run cut short
  // leaves no file whose path another media could take next time.
  if (records_.write && (!recorded || recorded->Path != place.relativeFile)) {
    if (auto set = records_.store->SetMediaPath(row.ID, place.relativeFile); !set) {
      return std::unexpected(Error::wrap("could not record the file path", set.error()));
    }
  }
  return place;
}

}  // namespace pixmora
