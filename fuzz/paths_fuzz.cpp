// The path rules: an address, folder names and a file name, as the service
// might send them (split at 0x00 0x01 in the input), make a path that lies
// below the destination, one cleaned element per non-empty name, with no
// "." or ".." element, no NUL and no doubled or trailing "/".
#include <cstddef>
#include <cstdint>
#include <vector>

#include "download/naming/directories.h"
#include "fuzz_checks.h"

using namespace pixmora;

namespace {

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  constexpr std::string_view kSeparator("\0\1", 2);
  while (true) {
    size_t at = text.find(kSeparator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + kSeparator.size());
  }
}

std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> parts = split(fuzz::asText(data, size));
  if (parts.size() < 2) return 0;
  std::string_view email = parts.front();
  std::string_view filename = parts.back();
  const std::string destination = "/dest/x";

  // As directoriesRepo::GetPath joins the cleaned names from the top down.
  std::string dirPath;
  size_t named = 0;
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    std::string cleaned = directoriesRepo::Clean(parts[i]);
    if (cleaned.empty()) continue;
    if (!dirPath.empty()) dirPath += "/";
    dirPath += cleaned;
    ++named;
  }
  std::string root = rootFolderName(email);
  fuzz::expect(root.find('/') == std::string::npos, "the root folder is one element", root);
  fuzz::expect(root.find('\0') == std::string::npos, "the root folder holds no NUL", root);

  std::string localDir = joinPath(destination, applyRootRule(dirPath, root));
  std::string file = joinPath(localDir, directoriesRepo::Clean(filename));
  fuzz::expect(file.starts_with(destination), "below the destination", file);
  std::string_view below = std::string_view(file).substr(destination.size());
  fuzz::expect(below.empty() || below.front() == '/', "below the destination, at a separator", file);
  if (!below.empty()) below.remove_prefix(1);
  fuzz::expect(file.find("//") == std::string::npos, "no doubled separator", file);
  fuzz::expect(!file.ends_with("/"), "no trailing separator", file);
  fuzz::expect(file.find('\0') == std::string::npos, "no NUL", file);
  size_t count = 0;
  if (!below.empty()) {
    for (std::string_view element : elements(below)) {
      fuzz::expect(element != "." && element != ".." && !element.empty(), "no . .. or empty element", file);
      ++count;
    }
  }
  size_t want = named + (filename.empty() ? 0 : 1);
  fuzz::expect(count == want, "one element per non-empty name", file);
  return 0;
}
