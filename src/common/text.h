// Text helpers that several components need the same way: ASCII case
// folding, hexadecimal digits and percent escapes, the two Unicode line
// separators in JSON text that is also script source, and the program's one
// way of writing a size.
//
// Each works on bytes, never on the locale: a header name, an MD5 sum or an
// escape means the same under any LANG. Pure functions: any thread may call
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pixmora {

// True when `a` and `b` differ at most in the case of ASCII letters; every
// other byte (UTF-8 included) must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// `text` with A-Z made lower case, every other byte as it is.
std::string asciiLowercase(std::string_view text);

// The value of a hexadecimal digit of either case, or -1.
int hexDigitValue(char c);

enum class HexCase { Upper, Lower };

// Appends `byte` as two hexadecimal digits.
void appendHex(std::string& out, unsigned char byte, HexCase letters = HexCase::Upper);

// Appends `byte` as "%" and two upper-case hexadecimal digits.
void appendPercentEscape(std::string& out, unsigned char byte);

// Percent-decodes `text`; a "%" that two hexadecimal digits do not follow is
// kept as it stands, as SQLite reads its URIs.
std::string percentDecodedLeniently(std::string_view text);

// Percent-decodes `text`; nothing when an escape is cut short or not
// hexadecimal.
std::optional<std::string> percentDecoded(std::string_view text);

// JSON text with U+2028 and U+2029 written as "\u2028" and "\u2029": JSON
// allows them raw inside strings, JavaScript source before ES2019 did not.
// Outside strings they cannot occur, so the text means the same to a JSON
// reader either way.
std::string escapeLineSeparators(std::string json);

// 0 B, 999 B, 1.23 kB, 45.6 MB, 1.00 GB: decimal units, three digits. Every
// size the program shows, in a progress line or a message, is written so.
std::string formatBytes(int64_t bytes);

}  // namespace pixmora
