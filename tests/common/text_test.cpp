/*
 * Checks the byte-level text helpers and the errors made from errno values. Most tests are tables
 * of input and expected output, chosen at the edges: the bytes next to the letter and digit
 * ranges, escapes cut short, and sequences that only begin like a special one. The helpers work on
 * bytes and know no locale, so letters outside ASCII are left as they are.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/system_error.h"

namespace pixmora {
namespace {

TEST(Text, EqualsIgnoreCaseFoldsAsciiLettersOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Folding by flipping bit 0x20 alone would make "@" (0x40) equal "`" (0x60) and "[" equal "{",
  // so those pairs must differ.
  const Case cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"ETAG", "etag", true},
      {"d41d8cd98f00b204e9800998ecf8427E", "D41D8CD98F00B204E9800998ECF8427e", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"@", "`", false},  // one apart, like 'A' and 'a', but not letters
      {"[", "{", false},
      {"caf\xC3\xA9", "CAF\xC3\xA9", true},   // the UTF-8 bytes compared as they are
      {"caf\xC3\xA9", "CAF\xC3\x89", false},  // "É" is not "é" here
  };
  for (const Case& c : cases) EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " | " << c.b;
}

TEST(Text, AsciiLowercaseLeavesOtherBytes) {
  EXPECT_EQ(asciiLowercase("IMG_1.JPG"), "img_1.jpg");
  EXPECT_EQ(asciiLowercase("Caf\xC3\x89 @[Z]"), "caf\xC3\x89 @[z]");
  EXPECT_EQ(asciiLowercase(""), "");
}

TEST(Text, HexDigits) {
  EXPECT_EQ(hexDigitValue('0'), 0);
  EXPECT_EQ(hexDigitValue('9'), 9);
  EXPECT_EQ(hexDigitValue('a'), 10);
  EXPECT_EQ(hexDigitValue('F'), 15);
  // These are neighbours of the valid ranges, such as "/" and ":" around the digits, and 0xFF,
  // which is negative where char is signed.
  for (char c : std::string("gG/:@`x \xFF")) EXPECT_EQ(hexDigitValue(c), -1) << c;

  std::string out;
  appendHex(out, 0x00);
  appendHex(out, 0xAB);
  // Upper case is the default, and both digits are written even for zero.
  appendHex(out, 0xAB, HexCase::Lower);
  appendPercentEscape(out, 0x2F);
  EXPECT_EQ(out, "00ABab%2F");
}

TEST(Text, PercentDecoding) {
  struct Case {
    std::string text;
    std::optional<std::string> strict;
    std::string lenient;
  };
  // One bad escape makes the strict form refuse the whole text, while the lenient form keeps the
  // "%" and goes on with the next byte: in "%%41" the first "%" stays and "%41" becomes "A".
  const Case cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"a%2Fb", "a/b", "a/b"},
      {"%c3%A9", "\xC3\xA9", "\xC3\xA9"},
      {"%41", "A", "A"},  // an escape that ends the text
      {"100%", std::nullopt, "100%"},
      {"%4", std::nullopt, "%4"},  // cut short
      {"%zz1", std::nullopt, "%zz1"},
      {"%%41", std::nullopt, "%A"},
      {"a+b", "a+b", "a+b"},  // "+" is not a space here
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentDecoded(c.text), c.strict) << c.text;
    EXPECT_EQ(percentDecodedLeniently(c.text), c.lenient) << c.text;
  }
}

TEST(Text, EscapeLineSeparators) {
  EXPECT_EQ(escapeLineSeparators(R"({"a":"b"})"), R"({"a":"b"})");
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; the case after this one shares the first
  // two bytes only.
  EXPECT_EQ(escapeLineSeparators("{\"a\":\"x\xE2\x80\xA8y\xE2\x80\xA9z\"}"), R"({"a":"x\u2028y\u2029z"})");
  // Other characters of the same block stay as they are.
  EXPECT_EQ(escapeLineSeparators("\xE2\x80\xA6\xE2\x80"), "\xE2\x80\xA6\xE2\x80");
}

TEST(SystemError, NamesTheCallThePathAndTheReason) {
  Error denied = systemError("open", "/a/b", EACCES);
  EXPECT_EQ(denied.message(), "open /a/b: Permission denied");
  EXPECT_FALSE(denied.is(ErrNoSpace));
  Error full = systemError("write", "/a/b", ENOSPC);
  EXPECT_EQ(full.message(), "write /a/b: No space left on device");
  EXPECT_TRUE(full.is(ErrNoSpace));
  // A used-up quota counts as a full disk, whatever call reported it.
  EXPECT_TRUE(systemError("close", "/a/b", EDQUOT).is(ErrNoSpace));
}

}  // namespace
}  // namespace pixmora
