// The end marker header: what goes after "after_marker=" stays inside the
// query (visible ASCII, no "#"), keeps every visible byte as it was and
// encodes the others so that they can be told back.
#include <cstddef>
#include <cstdint>

#include "api/api.h"
#include "fuzz_checks.h"

using namespace pixmora;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view header = fuzz::asText(data, size);
  auto marker = api::decodeEndMarker(header);
  fuzz::expectCleanError(marker);
  bool blank = header.find_first_not_of(" \t") == std::string_view::npos;
  fuzz::expect(blank == !marker.has_value(), "only a blank marker is refused");
  if (!marker) return 0;
  for (char c : *marker) {
    auto b = static_cast<unsigned char>(c);
    fuzz::expect(b > ' ' && b < 0x7F && c != '#', "the marker stays in the query", *marker);
  }
  // Each byte of the header is either itself or its escape, in order.
  size_t at = 0;
  for (char c : header) {
    auto b = static_cast<unsigned char>(c);
    bool plain = b > ' ' && b < 0x7F && c != '#';
    if (plain) {
      fuzz::expect(at < marker->size() && (*marker)[at] == c, "visible bytes stand as they are", *marker);
      ++at;
    } else {
      fuzz::expect(at + 3 <= marker->size() && (*marker)[at] == '%' &&
                       hexValue((*marker)[at + 1]) * 16 + hexValue((*marker)[at + 2]) == b,
                   "other bytes are escaped", *marker);
      at += 3;
    }
  }
  fuzz::expect(at == marker->size(), "nothing more than the header", *marker);
  return 0;
}
