/*
 * Validates, decodes, encodes and repairs UTF-8 one sequence at a time. sequenceLength is the
 * single judge of what is well formed: both the whole-text check and the repair advance by the
 * length it returns and treat 0 as a bad byte, so they cannot disagree.
 */
#include "common/utf8.h"

#include "common/text.h"

namespace pixmora::utf8 {

std::size_t sequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // Bytes 80 to BF only continue a sequence, C0 and C1 could only begin overlong forms, and leads
  // above F4 would pass U+10FFFF.
  if (lead < 0xC2 || lead > 0xF4) return 0;
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (text.size() < length) return 0;
  // The second byte's range shuts out overlong forms, surrogates and
  // anything past U+10FFFF; the others are plain continuation bytes.
  unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return length;
}

char32_t codePoint(std::string_view sequence) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
  if (sequence.empty()) return 0;
  if (sequence.size() == 1) return byte(0);
  // The lead byte keeps 5, 4 or 3 bits for sequences of 2, 3 or 4 bytes.
  char32_t c = byte(0) & (0x7F >> sequence.size());
  // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC, the
  // euro sign.
  for (std::size_t k = 1; k < sequence.size(); ++k) c = (c << 6) | (byte(k) & 0x3F);
  return c;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isWellFormed(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = sequenceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string repaired(std::string_view text) {
  if (isWellFormed(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  while (!text.empty()) {
    std::size_t length = sequenceLength(text);
    if (length == 0) {
      auto b = static_cast<unsigned char>(text.front());
      out += "\\x";
      appendHex(out, b);
      // Only the one bad byte is consumed, so valid text right after it survives: a lone E2
      // followed by "A" becomes "\xE2A". An empty rest never gets here, so 0 always means a
      // malformed start.
      length = 1;
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace pixmora::utf8
