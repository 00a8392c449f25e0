// UTF-8 checks for text that comes from outside the program (a service's
// answer, a header, a reason phrase): whatever a record keeps or an error
// says must be well-formed UTF-8, because both end up in JSON, and the JSON
// library throws on anything else. Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pixmora::utf8 {

// True when `text` is well-formed UTF-8: no overlong forms, no encoded
// surrogates, nothing past U+10FFFF, no sequence cut short.
bool isWellFormed(std::string_view text);

// The length of the well-formed sequence at the start of `text`, or 0 when
// its first bytes do not make one.
std::size_t sequenceLength(std::string_view text);

// The code point of a well-formed sequence (as sequenceLength measured it).
char32_t codePoint(std::string_view sequence);

// Appends the UTF-8 sequence of the code point `c` (at most U+10FFFF).
void append(std::string& out, char32_t c);

// `text` with every byte that is not part of a well-formed sequence written
// as its escape "\xFF"; well-formed text comes back as it is.
std::string repaired(std::string_view text);

}  // namespace pixmora::utf8
