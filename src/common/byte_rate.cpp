/*
 * Turns a written rate into whole bytes per second in one pass: a scan splits the text into a
 * number and a unit letter, the number is scaled by a power of 1024 and rounded, and the result is
 * checked against both limits.
 */
#include "common/byte_rate.h"

#include <charconv>
#include <cmath>

#include "common/text.h"

namespace pixmora {
namespace {

constexpr int64_t kKibi = 1024;
// Far beyond any link, and far from overflowing an int64_t in arithmetic.
constexpr double kLargest = 1024.0 * 1024 * 1024 * 1024;

Error notARate(std::string_view text) {
  return Error("must be a rate in bytes per second such as 800K or 2.5M (K = 1024), or off, not \"" +
               std::string(text) + "\"");
}

}  // namespace

Result<int64_t> parseByteRate(std::string_view text) {
  std::string_view original = text;
  if (equalsIgnoreCase(text, "off") || text == "0") return 0;
  // Digits, then at most one point with digits after it.
  size_t digits = 0;
  bool point = false;
  size_t at = 0;
  for (; at < text.size(); ++at) {
    char c = text[at];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // Testing digits first keeps text[at - 1] in bounds when the text is empty or starts with a
  // letter. A point needs digits on both sides, so "2." and ".5K" are refused.
  if (digits == 0 || text[at - 1] == '.' || text[0] == '.') return std::unexpected(notARate(original));
  // from_chars, unlike strtod, reads "2.5" the same under every locale.
  double number = 0;
  std::from_chars(text.data(), text.data() + at, number);
  // "2.5M" leaves "M" and gives 2.5 * 1048576 = 2621440; "1KB" and "1.2.3" leave two characters
  // and are refused.
  std::string_view unit = text.substr(at);
  double scale = 1;
  if (!unit.empty()) {
    if (unit.size() != 1) return std::unexpected(notARate(original));
    switch (unit[0]) {
      case 'b':
      case 'B':
        break;
      case 'k':
      case 'K':
        scale = kKibi;
        break;
      case 'm':
      case 'M':
        scale = kKibi * kKibi;
        break;
      case 'g':
      case 'G':
        scale = static_cast<double>(kKibi * kKibi * kKibi);
        break;
      default:
        return std::unexpected(notARate(original));
    }
  }
  double bytes = std::round(number * scale);
  if (bytes == 0) return 0;
  // Checked while still a double, because converting one that does not fit an int64_t is
  // undefined.
  if (bytes > kLargest) return std::unexpected(Error("must be at most 1024G, not \"" + std::string(original) + "\""));
  if (bytes < static_cast<double>(kSmallestByteRate)) {
    return std::unexpected(Error("must be at least 1K, not \"" + std::string(original) + "\""));
  }
  return static_cast<int64_t>(bytes);
}

}  // namespace pixmora
