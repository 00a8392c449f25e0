#include <gtest/gtest.h>

#include "api/api.h"

namespace pixmora::api {
namespace {

TEST(DecodeMediaPage, ReadsRecordsByTheRules) {
  auto page = decodeMediaPage(R"([
    {"id":"1","directory_id":"d","filename":"a.jpg","size":12,"download_url":"u","md5sum":"m",
     "video":{"transcode":{"playback_url":"p"}},"extra":{"x":[1]}},
    {"ID":"2","Size":null,"VIDEO":null},
    {"id":"3","size":-5,"video":{}}
  ] trailing text is not read)");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->size(), 3u);
  EXPECT_EQ((*page)[0].Video.Transcode.PlaybackURL, "p");
  EXPECT_EQ((*page)[0].MD5Sum, "m");
  EXPECT_EQ((*page)[1].ID, "2");
  EXPECT_EQ((*page)[1].Size, 0);
  EXPECT_EQ((*page)[1].Video.Transcode.PlaybackURL, "");
  EXPECT_EQ((*page)[2].Size, -5);

  EXPECT_TRUE(decodeMediaPage("null").value().empty());
  EXPECT_TRUE(decodeMediaPage("[]").value().empty());
}

TEST(DecodeMediaPage, OneBadElementFailsThePage) {
  const char* bad[] = {
      R"([{"id":"1"},{"id":"2","size":"12"}])",
      R"([{"id":"1","size":1.5}])",
      R"([{"id":"1","size":1e3}])",
      R"([{"id":"1","size":9223372036854775808}])",
      R"([{"id":1}])",
      R"([{"id":"1","video":"yes"}])",
      R"([{"id":"1","video":{"transcode":{"playback_url":7}}}])",
      R"([7])",
      R"({"id":"1"})",
      "",
      "   ",
      "[{",
  };
  for (const char* body : bad) EXPECT_FALSE(decodeMediaPage(body).has_value()) << body;
  EXPECT_EQ(decodeMediaPage(R"([{"size":"12"}])").error().message(),
            "cannot read \"size\": string, expected an integer");
  EXPECT_EQ(decodeMediaPage("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(decodeMediaPage(R"([{"size":9223372036854775807}])").value()[0].Size,
            9223372036854775807);
}

TEST(DecodeRecords, QuotaAndDirectory) {
  EXPECT_EQ(decodeQuota(R"({"bytes_used":1234,"extra":true})").value(), 1234);
  EXPECT_EQ(decodeQuota(R"({})").value(), 0);
  EXPECT_FALSE(decodeQuota("").has_value());
  EXPECT_FALSE(decodeQuota(R"({"bytes_used":"1"})").has_value());

  auto directory = decodeDirectory(R"({"id":"d1","Name":"Summer","parent_id":""}{})");
  ASSERT_TRUE(directory.has_value());
  EXPECT_EQ(directory->ID, "d1");
  EXPECT_EQ(directory->Name, "Summer");
  EXPECT_EQ(directory->ParentID, "");
  EXPECT_FALSE(decodeDirectory("[]").has_value());
}

TEST(ParseInt64, AcceptsOnlyASignAndDigits) {
  EXPECT_EQ(parseInt64("42").value(), 42);
  EXPECT_EQ(parseInt64("+42").value(), 42);
  EXPECT_EQ(parseInt64("-7").value(), -7);
  EXPECT_EQ(parseInt64("9223372036854775807").value(), INT64_MAX);
  for (const char* bad : {"", " 42", "42 ", "1,000", "+", "-", "4x", "0x10", "++1"}) {
    EXPECT_FALSE(parseInt64(bad).has_value()) << bad;
  }
  EXPECT_EQ(parseInt64("").error().message(), "parsing \"\": invalid syntax");
  EXPECT_EQ(parseInt64("9223372036854775808").error().message(),
            "parsing \"9223372036854775808\": value out of range");
}

}  // namespace
}  // namespace pixmora::api
