// Name cleaning: whatever the service calls a file or a folder, its cleaned
// name is one path element, never "." or "..", holds no "/" and no NUL, and
// percent-decodes back to the name it came from (so two names never meet).
// Kept as FAT and exFAT keep it (keptEnding), it also never ends in "." or
// " ", and still decodes back to the name.
#include <cstddef>
#include <cstdint>

#include "download/directories.h"
#include "download/file_names.h"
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

  std::string kept = keptEnding(cleaned);
  fuzz::expect(kept.empty() || (kept.back() != '.' && kept.back() != ' '), "no trailing . or space", kept);
  fuzz::expect(percentDecoded(kept) == name, "a kept ending decodes back to the name", kept);
  fuzz::expect(kept.find('/') == std::string::npos && kept != "." && kept != "..", "still one path element", kept);
  std::string file = exportFileName(name, "id", true);
  fuzz::expect(!file.empty() && file.back() != '.' && file.back() != ' ', "a kept file name ends well", file);
  fuzz::expect(file.size() + kPartialSuffix.size() <= kMaxNameBytes, "a kept file name is short enough", file);
  return 0;
}
