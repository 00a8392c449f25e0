// directoriesRepo: where each queue row lands below the destination.
//
// Turns a remote directory id into the path of cleaned names from the
// account's top directory down, asking the service once per directory
// until Clear(): each export run clears it first, so that it sees folders
// renamed or moved at the service since the last run. Only the run task (or a verification's walk)
// uses it, and two never work at once, so the cache needs no lock;
// Prefetch's lookups run on threads of their own but hand their answers
// back to the caller. The API must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/api.h"
#include "common/context.h"
#include "common/error.h"

namespace pixmora {

class directoriesRepo {
 public:
  explicit directoriesRepo(API& api) : api_(api) {}

  // "root/2019/Summer": the cleaned names from the top down, empty names
  // left out. Fails when a directory cannot be fetched or the parent chain
  // loops back on itself. Each directory is fetched and its chain checked
  // once; after that a path costs its own length to build, whatever the
  // depth, and the cache holds each name once (and as the service gave it).
  Result<std::string> GetPath(const Context& ctx, const std::string& id);

  // The names of the directories below the top one down to `id`, as the
  // service gives them, empty names left out: {"Trips", "2019"} for
  // "root/Trips/2019". GetPath's lookups and errors.
  Result<std::vector<std::string>> GetServiceNames(const Context& ctx, const std::string& id);

  // Fetches the directories on the way up from `ids` that are not known
  // yet, `atOnce` lookups at a time, each directory once: a whole tree
  // costs a round trip per level, not one per directory. One that cannot be
  // fetched is remembered with its error until the next Prefetch, and
  // GetPath tells that error without asking again. Fails only when `ctx`
  // ends.
  Result<void> Prefetch(const Context& ctx, const std::vector<std::string>& ids, size_t atOnce);

  // Forgets every directory: the next lookups ask the service again.
  void Clear();

  // The name as one harmless path element that still reads as the name:
  // well-formed UTF-8 stays as it is; "/", "%", NUL and the other control
  // characters (C0, DEL, and C1 U+0080 to U+009F), the invisible and
  // direction-changing format characters (U+061C, U+200B to U+200F, U+202A
  // to U+202E, U+2060 to U+2064, U+2066 to U+2069, U+FEFF) and each byte
  // that is not part of well-formed UTF-8 are percent-escaped ("%2F",
  // "%25", "%C2%80", "%E2%80%AE").
  // "." and ".." become "%2E" and "%2E%2E", and the "+" of a name ending in
  // "+partial" (kPartialSuffix, in any case) becomes "%2B". Every "%" of a
  // cleaned name starts an escape, so it percent-decodes back to the name.
  // What a file system refuses beyond this is escaped where it is needed
  // (fatSafeName).
  static std::string Clean(std::string_view name);

 private:
  struct directory {
    std::string Name;         // cleaned
    std::string ServiceName;  // as the service gives it
    std::string Parent;       // empty at the top
    // Set once the chain above is known to reach the top: the parent's
    // entry (nullptr at the top) and the length of this directory's path.
    const directory* above = nullptr;
    size_t pathLength = 0;
    bool resolved = false;
    uint64_t walk = 0;  // the last walk that passed here, to find loops
  };

  API& api_;
  // Entries never move once made (unordered_map keeps its nodes in place),
  // so they point at each other.
  std::unordered_map<std::string, directory> cache_;  // run task only
  std::unordered_map<std::string, Error> failed_;     // run task only: since the last Prefetch
  uint64_t walks_ = 0;                                // run task only
};

// "Pixmora Download " and the e-mail address, as one path element ("/" and
// NUL escaped as %2F and %00).
std::string rootFolderName(std::string_view userEmail);
// "Pixmora Removed " and the address, escaped alike: the folder beside the
// root folder that files of media removed at the service are moved into.
std::string removedFolderName(std::string_view userEmail);
// Puts the root folder name in place of a leading "root" of `path`.
std::string applyRootRule(std::string_view path, std::string_view rootFolder);
// Joins with "/", folding doubled separators and dropping a trailing one.
std::string joinPath(std::string_view base, std::string_view rest);
// The folder part of a relative path: "a/b" of "a/b/c.jpg", "" at the top.
std::string parentPath(std::string_view path);

}  // namespace pixmora
