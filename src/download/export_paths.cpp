#include "download/export_paths.h"

namespace pixmora {
namespace {

// A path below the destination: no leading separator, so that a file and a
// folder of the same place compare alike.
std::string below(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

}  // namespace

Result<ExportPaths> ExportPaths::open(directoriesRepo& directories, std::string destination, std::string rootFolder,
                                      bool foldsCase) {
  auto claimed = PIXMORA_TRY(ClaimedPaths::open());
  if (foldsCase) rootFolder = keptEnding(rootFolder);
  return ExportPaths(directories, std::move(destination), std::move(rootFolder), std::move(claimed), foldsCase);
}

std::string ExportPaths::rootFolderPath() const { return joinPath(destination_, rootFolder_); }

std::string ExportPaths::folderBelow(std::string_view directoryPath) const {
  std::string relative = applyRootRule(directoryPath, rootFolder_);
  // The file systems that fold case (FAT, exFAT) also drop a trailing "."
  // or " " of a folder's name.
  return foldsCase_ ? keptEndings(relative) : relative;
}

Result<bool> ExportPaths::claim(const std::string& relative) {
  auto fresh = claimed_.claim(foldsCase_ ? foldCase(relative) : relative);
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
  return {};
}

Result<ExportPaths::Place> ExportPaths::place(const Context& ctx, const Media& row) {
  if (auto known = unresolved_.find(row.DirectoryID); known != unresolved_.end()) {
    return std::unexpected(Error::wrap("could not get path", known->second));
  }
  auto dirPath = directories_->GetPath(ctx, row.DirectoryID);
  if (!dirPath) return std::unexpected(Error::wrap("could not get path", dirPath.error()));
  Place place;
  place.relativeFolder = folderBelow(*dirPath);
  place.folder = joinPath(destination_, place.relativeFolder);
  std::string name = exportFileName(row.Filename, row.ID, foldsCase_);
  if (!PIXMORA_TRY(claim(below(place.relativeFolder, name)))) {
    // Cleaned names hold no "(", and ids are unique: this name is always free.
    name = taggedFileName(name, row.ID);
    (void)PIXMORA_TRY(claim(below(place.relativeFolder, name)));
  }
  place.file = joinPath(place.folder, name);
  place.relativeFile = below(place.relativeFolder, name);
  return place;
}

}  // namespace pixmora
