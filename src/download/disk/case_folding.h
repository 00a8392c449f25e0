// CaseFolding: whether the file system of a destination takes "IMG_1.JPG"
// and "img_1.jpg" for one name (exFAT and FAT do), which decides how names
// are told apart. The export asks with a probe file (probe); the dry run,
// which writes nothing, looks at what is there (guess); the verifier asks
// as the export did. Stateless: any thread may call it.
#pragma once

#include <string>

#include "common/error.h"
#include "download/disk/destination.h"

namespace pixmora {

struct CaseFolding {
  // A probe file is made in lower case in `dir` and looked for in upper case.
  static Result<bool> probe(const Destination& dir);
  static Result<bool> probe(const std::string& dir);
  // Without writing: whether `name`, when it is there, is also found with
  // its letters' case turned over; else whether the file system is a FAT or
  // exFAT one.
  static bool guess(const Destination& dir, const std::string& name);
};

}  // namespace pixmora
