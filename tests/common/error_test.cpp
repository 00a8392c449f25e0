#include "common/error.h"

#include <gtest/gtest.h>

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

TEST(Error, DescribeShowsTextButDropsCause) {
  Error root("boom");
  Error described = Error::describe("listing", root);
  EXPECT_EQ(described.message(), "listing: boom");
  EXPECT_EQ(described.cause(), nullptr);
  EXPECT_FALSE(described.is(root));
}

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

Result<int> quarter(int n) {
  int h = PIXMORA_TRY(half(n));
  return PIXMORA_TRY(half(h));
}

TEST(Error, TryPassesErrorsUp) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error().message(), "odd");
}

}  // namespace
}  // namespace pixmora
