/*
 * Checks the error type: wrapping builds the message from the outside in and keeps the chain of
 * causes, which is() searches by identity. The TRY macro is tried through two small functions that
 * call each other. The last test pins down how bytes that are not UTF-8 appear in a message.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/utf8.h"

namespace pixmora {
namespace {

TEST(Error, WrapPrefixesPhraseAndKeepsCause) {
  Error root("permission denied");
  Error wrapped = Error::wrap("could not create directory", root);
  Error outer = Error::wrap("export", wrapped);

  EXPECT_EQ(outer.message(), "export: could not create directory: permission denied");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "could not create directory: permission denied");
  EXPECT_TRUE(outer.is(root));
  EXPECT_TRUE(is(outer, wrapped));
}

// A copy keeps the identity of its source, while a separate error with the same text does not
// match, wrapped or not.
TEST(Error, IdentityNotText) {
  const Error sentinel("not found");
  Error lookalike("not found");
  Error copy = sentinel;

  EXPECT_TRUE(copy.is(sentinel));
  EXPECT_FALSE(lookalike.is(sentinel));
  EXPECT_FALSE(Error::wrap("download", lookalike).is(sentinel));
}

Result<int> half(int n) {
  if (n % 2 != 0) return std::unexpected(Error("odd"));
  return n / 2;
}

// With 6 the first half gives 3 and the second call fails, so the error comes from the last TRY; 8
// goes 4, then 2.
Result<int> quarter(int n) {
  int h = PIXMORA_TRY(half(n));
  return PIXMORA_TRY(half(h));
}

TEST(Error, TryPassesErrorsUp) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error().message(), "odd");
}

// A message quoting what a service sent can go into JSON whatever it held:
// bytes that are not well-formed UTF-8 are shown as escapes, the rest stays.
TEST(Error, MessagesAreAlwaysWellFormedUtf8) {
  // The literal after \xFF is split because a hex escape would otherwise take the following "b" as
  // a further digit.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\\xFFb"},
      {"cut \xE2\x82", "cut \\xE2\\x82"},  // a sequence cut short
      {"overlong \xC0\xAF", "overlong \\xC0\\xAF"},
      {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
      {"past U+10FFFF \xF4\x90\x80\x80", "past U+10FFFF \\xF4\\x90\\x80\\x80"},
  };
  for (const auto& [message, shown] : cases) {
    EXPECT_EQ(Error(message).message(), shown);
    EXPECT_TRUE(utf8::isWellFormed(Error(message).message()));
  }
  // Escaping changes the shown text only: the wrapped error still matches its cause.
  Error cause("bad \xFF");
  EXPECT_EQ(Error::wrap("reading", cause).message(), "reading: bad \\xFF");
  EXPECT_TRUE(Error::wrap("reading", cause).is(cause));
}

}  // namespace
}  // namespace pixmora
