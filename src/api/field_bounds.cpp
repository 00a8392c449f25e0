/*
 * Holds a text from the service to a byte limit and, when it is longer, builds an error that
 * quotes only its escaped beginning, so that a huge or binary value stays short and readable in
 * the message.
 */
#include "api/field_bounds.h"

#include <string>

namespace pixmora::api {

Result<void> checkBound(std::string_view field, std::string_view value, size_t most) {
  if (value.size() <= most) return {};
  constexpr size_t kShown = 32;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string start;
  for (unsigned char c : value.substr(0, kShown)) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      start += static_cast<char>(c);
    } else {
      // Two hex digits, high half first: a newline (0x0a) comes out as \x0a.
      start += "\\x";
      start += kHex[c >> 4];
      start += kHex[c & 0xf];
    }
  }
  return std::unexpected(Error("the service sent a " + std::string(field) + " of " + std::to_string(value.size()) +
                               " bytes, more than the " + std::to_string(most) + " this program takes: \"" + start +
                               "...\""));
}

}  // namespace pixmora::api
