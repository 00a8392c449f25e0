#include "download/file_names.h"

#include "common/text.h"
#include "download/directories.h"

namespace pixmora {
namespace {

constexpr std::size_t kMaxFinalName = kMaxNameBytes - kPartialSuffix.size();
// An "extension" longer than this is part of the name, not a file type.
constexpr std::size_t kMaxExtension = 16;

// The cleaned name split before its extension: "a.b.jpg" as "a.b" and ".jpg".
std::pair<std::string_view, std::string_view> splitExtension(std::string_view name) {
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxExtension) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

bool isContinuationEscape(std::string_view text, std::size_t at) {
  // "%80" to "%BF": a byte inside a UTF-8 character, never its start.
  return at + 2 < text.size() && text[at] == '%' &&
         (text[at + 1] == '8' || text[at + 1] == '9' || text[at + 1] == 'A' || text[at + 1] == 'B');
}

// The longest start of a cleaned `stem` within `limit` bytes that ends at a
// whole character: never inside an escape, never inside a UTF-8 sequence.
std::string_view cutStem(std::string_view stem, std::size_t limit) {
  if (stem.size() <= limit) return stem;
  std::size_t end = limit;
  // Inside "%XX": back to the "%".
  for (std::size_t back = 1; back <= 2 && end >= back; ++back) {
    if (stem[end - back] == '%') {
      end -= back;
      break;
    }
  }
  // Before continuation bytes: back to the escape that starts the character.
  while (end >= 3 && isContinuationEscape(stem, end)) end -= 3;
  return stem.substr(0, end);
}

// " (ID)": what tells apart a name that was cut or taken, for a file or a folder.
std::string idTag(std::string_view id) { return " (" + directoriesRepo::Clean(id) + ")"; }

}  // namespace

std::string taggedFileName(std::string_view name, std::string_view id) {
  std::string tag = idTag(id);
  auto [stem, extension] = splitExtension(name);
  std::size_t room = kMaxFinalName > tag.size() + extension.size() ? kMaxFinalName - tag.size() - extension.size() : 0;
  return std::string(cutStem(stem, room)) + tag + std::string(extension);
}

std::string exportFileName(std::string_view filename, std::string_view id, bool keepEnding) {
  std::string name = directoriesRepo::Clean(filename);
  if (name.empty()) name = directoriesRepo::Clean(id);
  // Before any cut, so that the escape counts against the length; a tagged
  // name then ends in the tag or in this escaped ending.
  if (keepEnding) name = keptEnding(name);
  if (name.size() <= kMaxFinalName) return name;
  return taggedFileName(name, id);
}

std::string exportFolderName(std::string_view name, std::string_view id) {
  std::string cleaned = directoriesRepo::Clean(name);
  if (cleaned.size() <= kMaxNameBytes) return cleaned;
  std::string tag = idTag(id);
  std::size_t room = kMaxNameBytes > tag.size() ? kMaxNameBytes - tag.size() : 0;
  return std::string(cutStem(cleaned, room)) + tag;
}

std::string keptEnding(std::string_view name) {
  if (name.empty() || (name.back() != '.' && name.back() != ' ')) return std::string(name);
  std::string out(name.substr(0, name.size() - 1));
  appendPercentEscape(out, static_cast<unsigned char>(name.back()));
  return out;
}

std::string keptEndings(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  while (true) {
    size_t slash = path.find('/');
    out += keptEnding(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    out.push_back('/');
    path.remove_prefix(slash + 1);
  }
}

std::string foldCase(std::string_view path) { return asciiLowercase(path); }

}  // namespace pixmora
