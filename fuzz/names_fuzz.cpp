// Name cleaning: whatever the service calls a file or a folder, its cleaned
// name is one path element, never "." or "..", holds no "/", no NUL and no
// control character, is well-formed UTF-8, never ends as a partial file
// does, and percent-decodes back to the name it came from (so two names
// never meet). Made safe for FAT and exFAT (fatSafeName), it also holds
// none of the characters they refuse, never ends in "." or " ", and still
// decodes back to the name. A cut and tagged name is short enough.
#include <cstddef>
#include <algorithm>
#include <cstdint>

#include "download/naming/directories.h"
#include "download/naming/file_names.h"
#include "fuzz_checks.h"

using namespace pixmora;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      fuzz::expect(i + 2 < text.size() + 0 && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0,
                   "every % starts an escape", text);
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// U+0080 to U+009F, as UTF-8: C2 80 to C2 9F.
bool hasC1Control(std::string_view text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name = fuzz::asText(data, size);
  std::string cleaned = directoriesRepo::Clean(name);
  fuzz::expect(cleaned != "." && cleaned != "..", "never . or ..", cleaned);
  fuzz::expect(cleaned.find('/') == std::string::npos, "no /", cleaned);
  fuzz::expect(cleaned.find('\0') == std::string::npos, "no NUL", cleaned);
  fuzz::expect(cleaned.empty() == name.empty(), "only the empty name cleans to nothing", cleaned);
  fuzz::expectJsonSafe(cleaned, "a cleaned name is well-formed");
  fuzz::expect(percentDecoded(cleaned) == name, "decodes back to the name", cleaned);
  fuzz::expect(directoriesRepo::Clean(cleaned) == cleaned || cleaned.find('%') != std::string::npos,
               "a name that needs no escape stays as it is", cleaned);

  fuzz::expect(std::ranges::none_of(cleaned, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }),
               "no C0 control or DEL", cleaned);
  fuzz::expect(!hasC1Control(cleaned), "no C1 control", cleaned);
  std::string lower = cleaned;
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  fuzz::expect(!lower.ends_with(kPartialSuffix), "never ends as a partial file", cleaned);

  std::string kept = fatSafeName(cleaned);
  fuzz::expect(kept.empty() || (kept.back() != '.' && kept.back() != ' '), "no trailing . or space", kept);
  fuzz::expect(kept.find_first_of("\"*:<>?\\|") == std::string::npos, "nothing FAT refuses", kept);
  fuzz::expect(percentDecoded(kept) == name, "a FAT-safe name decodes back to the name", kept);
  fuzz::expect(kept.find('/') == std::string::npos && kept != "." && kept != "..", "still one path element", kept);
  std::string file = exportFileName(name, "id", true);
  fuzz::expect(!file.empty() && file.back() != '.' && file.back() != ' ', "a kept file name ends well", file);
  fuzz::expect(file.size() + kPartialSuffix.size() <= kMaxNameBytes, "a kept file name is short enough", file);
  std::string folder = exportFolderName(name, "id");
  fuzz::expect(fatSafeName(folder).size() <= kMaxNameBytes, "a folder name is short enough, on FAT too", folder);
  fuzz::expectJsonSafe(folder, "a cut folder name is well-formed");
  fuzz::expectJsonSafe(exportFileName(name, "id"), "a cut file name is well-formed");
  std::string folded = foldCase(cleaned);
  fuzz::expectJsonSafe(folded, "a case-folded name is well-formed");
  fuzz::expect(foldCase(folded) == folded, "case folding twice changes nothing", folded);
  return 0;
}
