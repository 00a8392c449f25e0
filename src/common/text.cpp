/*
 * Does byte-level text work with a few shared primitives. One ASCII folding function serves both
 * the comparison and the lowercasing, and one decoding loop stands behind both public percent
 * decoders, which differ only in how they treat a broken escape. No state is kept between calls,
 * so they need no order.
 */
#include "common/text.h"

#include <algorithm>
#include <cstdio>

namespace pixmora {
namespace {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of the escape "%XY" at `at`, or -1 when there is none.
int escapeAt(std::string_view text, std::size_t at) {
  // Both digits must lie inside the text: for "a%4" the escape at 1 would need index 3, which
  // equals the size, so the answer is -1.
  if (text[at] != '%' || at + 2 >= text.size()) return -1;
  int high = hexDigitValue(text[at + 1]);
  int low = hexDigitValue(text[at + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// Percent-decodes `text`. A "%" that two hexadecimal digits do not follow
// makes a strict decoding fail and a lenient one keep it as it stands.
std::optional<std::string> percentDecodedAs(std::string_view text, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (int byte = escapeAt(text, i); byte >= 0) {
      out.push_back(static_cast<char>(byte));
      // With the loop's own step this passes the whole escape, so decoded output is never decoded
      // again: "%2541" gives "%41".
      i += 2;
    } else if (strict && text[i] == '%') {
      return std::nullopt;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

std::string asciiLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendHex(std::string& out, unsigned char byte, HexCase letters) {
  std::string_view digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xF]);
}

void appendPercentEscape(std::string& out, unsigned char byte) {
  out.push_back('%');
  appendHex(out, byte);
}

// The dereference holds because only a strict decoding returns nothing.
std::string percentDecodedLeniently(std::string_view text) { return *percentDecodedAs(text, /*strict=*/false); }

std::optional<std::string> percentDecoded(std::string_view text) { return percentDecodedAs(text, /*strict=*/true); }

std::string escapeLineSeparators(std::string json) {
  // Other characters share these two bytes, so a hit only ends the shortcut; the loop below still
  // checks the third byte.
  std::size_t at = json.find("\xE2\x80");
  if (at == std::string::npos) return json;  // the common case: nothing to do
  std::string out;
  out.reserve(json.size() + 16);
  out.append(json, 0, at);
  for (std::size_t i = at; i < json.size(); ++i) {
    if (json[i] == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
        (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(json[i]);
    }
  }
  return out;
}

std::string formatBytes(int64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  int unit = -1;
  // At least 1000 bytes arrive here, so the loop runs at least once and unit becomes a valid
  // index. For 45600000 it divides twice, leaving 45.6 and unit 1: "45.6 MB".
  while (value >= 999.995 && unit < 5) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  const char* format = value >= 100 ? "%.0f %s" : value >= 10 ? "%.1f %s" : "%.2f %s";
  std::snprintf(text, sizeof text, format, value, kUnits[unit]);
  return text;
}

}  // namespace pixmora
