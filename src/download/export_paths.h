// ExportPaths: where each queue row of an export lands on disk, the one
// naming rule that the export and its verification share.
//
// A row's folder is the destination joined with its remote directory's
// path (with the root folder in place of the top directory "root"); its
// file is that folder joined with its cleaned name, or, when an earlier row
// of the same walk already took that path, the name with " (ID)" before its
// extension. Rows must therefore be placed once each, in queue order, for
// the names to come out the same every time.
//
// Owned and used by one thread (the run task, or the verification's walk).
// The directoriesRepo outlives it.
#pragma once

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "db/db.h"
#include "download/claimed_paths.h"
#include "download/directories.h"

namespace pixmora {

class ExportPaths {
 public:
  // Where one row goes: its folder and its file, as full paths.
  struct Place {
    std::string folder;
    std::string file;
  };

  // Fails only when the private store of names given out cannot be made.
  // Marks a file still being received: "NAME+partial". Cleaned names never
  // hold a "+", so this can never be an exported file's name.
  static constexpr std::string_view kPartialSuffix = "+partial";

  static Result<ExportPaths> open(directoriesRepo& directories, std::string destination,
                                  std::string rootFolder);

  // The next row's place. Asks the service for directories not seen before
  // (hence the context); "could not get path: ..." when one cannot be had.
  Result<Place> place(const Context& ctx, const Media& row);

  const std::string& destination() const { return destination_; }
  // The root folder as a full path below the destination.
  std::string rootFolderPath() const;

 private:
  ExportPaths(directoriesRepo& directories, std::string destination, std::string rootFolder,
              ClaimedPaths claimed)
      : directories_(&directories),
        destination_(std::move(destination)),
        rootFolder_(std::move(rootFolder)),
        claimed_(std::move(claimed)) {}

  directoriesRepo* directories_;
  std::string destination_;
  std::string rootFolder_;
  ClaimedPaths claimed_;
};

// "IMG_1.jpg" as "IMG_1 (ID).jpg": the name of a row whose plain name an
// earlier row took.
std::string disambiguate(const std::string& cleanedName, const std::string& id);

}  // namespace pixmora
