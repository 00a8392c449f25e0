#include "download/naming/file_names.h"

#include "common/text.h"
#include "common/utf8.h"
#include "download/naming/directories.h"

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

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest start of a cleaned `stem` within `limit` bytes that ends at a
// whole character: never inside an escape, never inside a UTF-8 character,
// whether its bytes stand as they are or as escapes (a C1 control's
// "%C2%80"). Every "%" of a cleaned name starts an escape, and its raw
// bytes above 0x7F are always whole characters.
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
  while (end > 0) {
    if (isContinuationByte(stem[end])) {
      --end;
    } else if (end >= 3 && isContinuationEscape(stem, end) && stem[end - 3] == '%') {
      end -= 3;
    } else {
      break;
    }
  }
  return stem.substr(0, end);
}

bool refusedByFat(char c) {
  return c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' || c == '|';
}

// " (ID)": what tells apart a name that was cut or taken, for a file or a
// folder; " (ID 2)" and on when that was taken too. The tag is added after
// a name was made safe for FAT, so what FAT refuses is escaped in it on
// every destination.
std::string idTag(std::string_view id, int attempt = 1) {
  std::string tag = " (";
  for (char c : directoriesRepo::Clean(id)) {
    if (refusedByFat(c)) {
      appendPercentEscape(tag, static_cast<unsigned char>(c));
    } else {
      tag.push_back(c);
    }
  }
  if (attempt > 1) tag += " " + std::to_string(attempt);
  return tag + ")";
}

// The simple lower case of `c` among the scripts foldCase covers.
char32_t lowerOf(char32_t c) {
  auto evenUpper = [](char32_t letter) { return letter % 2 == 0 ? letter + 1 : letter; };
  auto oddUpper = [](char32_t letter) { return letter % 2 == 1 ? letter + 1 : letter; };
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x100 && c <= 0x17F) {
    // İ ı ĸ ŉ ſ have no simple partner in the range.
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (c == 0x178) return 0xFF;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return oddUpper(c);
    return evenUpper(c);
  }
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c == 0x3C2) return 0x3C3;  // final sigma
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) return evenUpper(c);
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x4C1 && c <= 0x4CE) return oddUpper(c);
  if (c >= 0x531 && c <= 0x556) return c + 0x30;
  if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return evenUpper(c);
  if (c == 0x1E9E) return 0xDF;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  return c;
}

}  // namespace

std::string taggedFileName(std::string_view name, std::string_view id, int attempt) {
  std::string tag = idTag(id, attempt);
  auto [stem, extension] = splitExtension(name);
  std::size_t room = kMaxFinalName > tag.size() + extension.size() ? kMaxFinalName - tag.size() - extension.size() : 0;
  return std::string(cutStem(stem, room)) + tag + std::string(extension);
}

std::string exportFileName(std::string_view filename, std::string_view id, bool forFat) {
  std::string name = directoriesRepo::Clean(filename);
  if (name.empty()) name = directoriesRepo::Clean(id);
  // Before any cut, so that the escapes count against the length; a tagged
  // name then ends in the tag or in the escaped ending.
  if (forFat) name = fatSafeName(name);
  if (name.size() <= kMaxFinalName) return name;
  return taggedFileName(name, id);
}

std::string exportFolderName(std::string_view name, std::string_view id) {
  std::string cleaned = directoriesRepo::Clean(name);
  // Judged at the length the name has on FAT, where its escapes come later
  // (ExportPaths), so that one name fits every destination.
  if (fatSafeName(cleaned).size() <= kMaxNameBytes) return cleaned;
  std::string tag = idTag(id);
  std::size_t room = kMaxNameBytes > tag.size() ? kMaxNameBytes - tag.size() : 0;
  // The longest start that fits `room` once escaped for FAT.
  std::size_t limit = 0;
  for (std::size_t used = 0; limit < cleaned.size(); ++limit) {
    used += refusedByFat(cleaned[limit]) ? 3 : 1;
    if (used > room) break;
  }
  return std::string(cutStem(cleaned, limit)) + tag;
}

std::string fatSafeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool last = i + 1 == name.size();
    if (refusedByFat(c) || (last && (c == '.' || c == ' '))) {
      appendPercentEscape(out, static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string fatSafePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  while (true) {
    size_t slash = path.find('/');
    out += fatSafeName(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    out.push_back('/');
    path.remove_prefix(slash + 1);
  }
}

std::string foldCase(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  while (!path.empty()) {
    std::size_t length = utf8::sequenceLength(path);
    if (length == 0) {
      // Not UTF-8 (a cleaned name holds none, but a path may): as it is.
      out.push_back(path.front());
      path.remove_prefix(1);
      continue;
    }
    utf8::append(out, lowerOf(utf8::codePoint(path.substr(0, length))));
    path.remove_prefix(length);
  }
  return out;
}

}  // namespace pixmora
