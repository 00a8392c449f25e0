/*
 * Climbs from a directory id to the top by parent links, taking each level from the cache or else
 * from the API, and turns the names met into one slash-separated path. Clean() runs once per
 * directory, as its name enters the cache, so any slash in GetPath()'s result separates levels.
 * The free functions then put a path under a named root folder and join pieces without doubled
 * slashes.
 */
#include "download/directories.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace pixmora {

std::string directoriesRepo::Clean(std::string_view name) {
  // Made of plain characters only, these two would pass the loop below unchanged and mean "this
  // folder" or "the parent" in a path.
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  // Unsigned, so that bytes from 0x80 up index kHex within 0 to 15: "é" (C3 A9) becomes "%C3%A9".
  // A "%" is escaped too, which keeps "a/b" ("a%2Fb") apart from a name that really is "a%2Fb"
  // ("a%252Fb").
  for (unsigned char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == ' ';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Result<std::string> directoriesRepo::GetPath(const Context& ctx, const std::string& id) {
  std::vector<const std::string*> names;
  std::unordered_set<std::string> visited;
  std::string current = id;
  while (true) {
    // Parents that form a ring would otherwise keep this loop going for good.
    if (!visited.insert(current).second) {
      return std::unexpected(Error("directory " + current + " is its own ancestor"));
    }
    auto found = cache.find(current);
    if (found == cache.end()) {
      auto fetched = API_.GetDirectory(ctx, current);
      if (!fetched) {
        return std::unexpected(
            Error::wrap("could not fetch directory " + current + " from api", fetched.error()));
      }
      found = cache.emplace(current, directory{Clean(fetched->Name), fetched->ParentID}).first;
    }
    // unordered_map never moves its elements, so these pointers stay good.
    names.push_back(&found->second.Name);
    if (found->second.Parent.empty()) break;
    current = found->second.Parent;
  }
  std::string path;
  // The names were gathered child first, so they are read backwards; an empty one adds no level
  // and no slash.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if ((*it)->empty()) continue;
    if (!path.empty()) path.push_back('/');
    path += **it;
  }
  return path;
}

std::string rootFolderName(std::string_view userEmail) {
  // The address is one level whatever it holds: a separator is escaped the
  // way a cleaned name escapes it.
  std::string name = "Pixmora Download ";
  for (char c : userEmail) {
    if (c == '/') {
      name += "%2F";
    } else {
      name.push_back(c);
    }
  }
  return name;
}

std::string applyRootRule(std::string_view path, std::string_view rootFolder) {
  // With root folder "F", "root/Trips" becomes "F/Trips": 4 is the length of "root".
  if (!path.starts_with("root")) return std::string(path);
  // Literal replacement: the address never acts as a pattern.
  return std::string(rootFolder) + std::string(path.substr(4));
}

std::string joinPath(std::string_view base, std::string_view rest) {
  std::string joined(base);
  if (!rest.empty()) {
    joined.push_back('/');
    joined += rest;
  }
  std::string out;
  out.reserve(joined.size());
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  // A lone "/" keeps its slash.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace pixmora
