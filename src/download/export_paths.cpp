#include "download/export_paths.h"

namespace pixmora {

std::string disambiguate(const std::string& cleanedName, const std::string& id) {
  // Cleaned names never hold "(", so this can only meet another such name,
  // and ids are unique.
  std::string tag = " (" + directoriesRepo::Clean(id) + ")";
  size_t dot = cleanedName.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return cleanedName + tag;
  return cleanedName.substr(0, dot) + tag + cleanedName.substr(dot);
}

Result<ExportPaths> ExportPaths::open(directoriesRepo& directories, std::string destination,
                                      std::string rootFolder) {
  auto claimed = PIXMORA_TRY(ClaimedPaths::open());
  return ExportPaths(directories, std::move(destination), std::move(rootFolder),
                     std::move(claimed));
}

std::string ExportPaths::rootFolderPath() const { return joinPath(destination_, rootFolder_); }

Result<ExportPaths::Place> ExportPaths::place(const Context& ctx, const Media& row) {
  auto dirPath = directories_->GetPath(ctx, row.DirectoryID);
  if (!dirPath) return std::unexpected(Error::wrap("could not get path", dirPath.error()));
  Place place;
  place.folder = joinPath(destination_, applyRootRule(*dirPath, rootFolder_));
  std::string name = directoriesRepo::Clean(row.Filename);
  place.file = joinPath(place.folder, name);
  auto plain = claimed_.claim(place.file);
  if (!plain) return std::unexpected(Error::wrap("could not claim file name", plain.error()));
  if (!*plain) place.file = joinPath(place.folder, disambiguate(name, row.ID));
  return place;
}

}  // namespace pixmora
