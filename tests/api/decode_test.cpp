/*
 * Pins down how the service's answers are decoded: media pages, directories, quotas, counts,
 * listing markers, tokens and users, with the exact text of each error the tables name. Results
 * are first flattened to one string, so a value and an error are compared by the same equality.
 * Media pages are decoded whole by decodeMediaPage and again through MediaPageDecoder, fed in
 * blocks cut at every offset, and the two ways must agree. The closing table sends every decoder
 * through decodeWith with malformed, oversized, deeply nested and empty bodies, then with right
 * ones.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "api/media_page_decoder.h"
#include "auth/auth_manager.h"
#include "common/utf8.h"

#include <nlohmann/json.hpp>

namespace pixmora::api {
namespace {

// Writes all the fields the tests compare in a fixed order, with "|" between them even when they
// are empty. A page of one record with id "1" and size 5 gives "1 media: {1|||5|||}". The
// comparisons by blocks see only this text, so a field of Media that is left out here could differ
// between two decodes unnoticed.
std::string outcome(const Result<std::vector<Media>>& page) {
  if (!page) return "error: " + page.error().message();
  std::string text = std::to_string(page->size()) + " media:";
  for (const Media& media : *page) {
    text += " {" + media.ID + "|" + media.DirectoryID + "|" + media.Filename + "|" + std::to_string(media.Size) + "|" +
            media.DownloadURL + "|" + media.MD5Sum + "|" + media.Video.Transcode.PlaybackURL + "}";
  }
  return text;
}

// Decodes `body` fed in blocks cut before each offset of `cuts` (ascending),
// every block written even after a failure: the decoder must keep the first
// error it met and give that from finish().
Result<std::vector<Media>> decodeCut(std::string_view body, const std::vector<size_t>& cuts) {
  MediaPageDecoder decoder;
  // Only the message of the first failed write is kept. A fault that shows only at the end, such
  // as a missing bracket, leaves this empty, and the caller's comparison of the outcomes judges it
  // instead.
  std::optional<std::string> firstError;
  size_t from = 0;
  // Writes the bytes from the last cut up to `to`. With cuts {3} and a body of 10 bytes the blocks
  // are [0, 3) and [3, 10); the second comes from the call after the loop, which takes the rest.
  // With no cuts the whole body is one block, and an empty body is one empty block.
  auto feed = [&](size_t to) {
    auto written = decoder.write(std::as_bytes(std::span(body.substr(from, to - from))));
    if (!written && !firstError) firstError = written.error().message();
    from = to;
  };
  for (size_t cut : cuts) feed(cut);
  feed(body.size());
  auto page = decoder.finish();
  // A write that failed must not be forgotten by the blocks written after it, so finish() has to
  // give that same message. The check is an EXPECT because gtest's ASSERT macros return without a
  // value and cannot stand in a function that returns a page.
  if (firstError) {
    EXPECT_EQ(outcome(page), "error: " + *firstError);
  }
  return page;
}

// The body read whole, cut in two at every offset, and a byte at a time
// all give the same page or the same error: a block may end anywhere, in a
// name, an escape, a character of several bytes, a number or a literal.
void expectSameInAnyBlocks(std::string_view body) {
  // The decode of the whole body is the reference, so this proves agreement and not correctness;
  // the tests check the values themselves beforehand.
  std::string whole = outcome(decodeMediaPage(body));
  // Cuts run from 1 to size - 1, so both blocks hold at least one byte. A body of n bytes is
  // decoded n - 1 times here, so the cost grows with the square of its length and long bodies do
  // not belong in this helper. The ASSERT leaves the helper at the first offset that differs,
  // which spares a long body one failure for each cut.
  for (size_t cut = 1; cut < body.size(); ++cut) {
    ASSERT_EQ(outcome(decodeCut(body, {cut})), whole) << "cut at " << cut << " of " << body;
  }
  // The same offsets all at once give blocks of one byte. A body of one byte has no offset to cut
  // at, so the loop above does nothing and this pass alone runs, feeding it as a single block.
  std::vector<size_t> everyByte;
  for (size_t cut = 1; cut < body.size(); ++cut) everyByte.push_back(cut);
  EXPECT_EQ(outcome(decodeCut(body, everyByte)), whole) << "a byte at a time: " << body;
}

TEST(DecodeMediaPage, ReadsRecordsByTheRules) {
  // The second record has its names in capitals and nulls for values, the third an empty "video":
  // a name matches in any case, and a null or missing member leaves the field empty or zero. The
  // nested "extra" must be passed over, and the text after the closing bracket would not parse if
  // it were read.
  auto page = decodeMediaPage(R"([
    {"id":"1","directory_id":"d","filename":"a.jpg","size":12,"download_url":"u","md5sum":"m",
     "video":{"transcode":{"playback_url":"p"}},"extra":{"x":[1]}},
    {"ID":"2","Size":null,"VIDEO":null},
    {"id":"3","size":5,"video":{}}
  ] trailing text is not read)");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  // An ASSERT, since the lines below index the three records and would read past the end of a
  // shorter page.
  ASSERT_EQ(page->size(), 3u);
  EXPECT_EQ((*page)[0].Video.Transcode.PlaybackURL, "p");
  EXPECT_EQ((*page)[0].MD5Sum, "m");
  EXPECT_EQ((*page)[1].ID, "2");
  EXPECT_EQ((*page)[1].Size, 0);
  EXPECT_EQ((*page)[1].Video.Transcode.PlaybackURL, "");
  EXPECT_EQ((*page)[2].Size, 5);

  // A bare null counts as a page with no media, unlike an empty body, which is an error in the
  // next test.
  EXPECT_TRUE(decodeMediaPage("null").value().empty());
  EXPECT_TRUE(decodeMediaPage("[]").value().empty());
}

TEST(DecodeMediaPage, OneBadElementFailsThePage) {
  // The first body has a good record before the bad one, so a decoder that returned what it had
  // read so far would fail here. 1e3 is a whole number in value but is refused for its exponent,
  // and a single record outside an array is not taken for a page of one.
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
  // The largest 64-bit value must come through exactly. One more, 9223372036854775808, is among
  // the refused bodies above.
  EXPECT_EQ(decodeMediaPage(R"([{"size":9223372036854775807}])").value()[0].Size, 9223372036854775807);
}

// Escapes, characters of several bytes, names in another case, unknown
// members of every kind, a null element and text after the page.
constexpr std::string_view kMixedPage = R"( [
  {"id":"a\"b\\c\/d\n","Directory_ID":"d\u00e9j\u00e0","filename":"\ud83d\ude00 caf\u00e9.jpg",
   "size":1234567890123,"download_url":"http://x/files/1","md5sum":null,
   "extra":[true,false,null,-1.5e-3,{"k":[[]],"id":"not this"}],
   "video":{"Transcode":{"playback_url":"p\u0041"}}},
  null,
  {"id":"été 😀","size":-0,"SIZE":7,"video":null,"x":{"id":"not this"}},
  {"ID":"second","id":"first","size":42,"video":{"transcode":null}}
] trailing text is not read [)";

TEST(DecodeMediaPage, ReadsEscapesCharactersAndCasesInAnyBlocks) {
  auto page = decodeMediaPage(kMixedPage);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  std::vector<Media> expected = {
      {.ID = "a\"b\\c/d\n",
       .DirectoryID = "d\u00e9j\u00e0",
       .Filename = "\U0001F600 caf\u00e9.jpg",
       .Size = 1234567890123,
       .DownloadURL = "http://x/files/1",
       .Video = {.Transcode = {.PlaybackURL = "pA"}}},
      {},
      {.ID = "\u00e9t\u00e9 \U0001F600"},
      {.ID = "first", .Size = 42},
  };
  EXPECT_EQ(*page, expected);
  // The cuts here also fall between the two halves of the escaped surrogate pair and inside the
  // characters that are sent as raw bytes.
  expectSameInAnyBlocks(kMixedPage);
}

TEST(DecodeMediaPage, AnExactNameWinsOverOneInAnotherCaseInEitherOrder) {
  struct Case {
    std::string_view body;
    std::string id;
    std::string playbackURL;
  };
  // Most of these come in pairs with the members swapped, so that neither the first nor the last
  // one met can win by its place. "ID" comes before "Id" in byte order because "D" is 0x44 and "d"
  // is 0x64. A wrong type can be reported only once it is known that no better member follows:
  // {"ID":5,"id":"exact"} must succeed, so failing at the 5 would be too early.
  const Case cases[] = {
      {R"([{"id":"exact","ID":"folded"}])", "exact", ""},
      {R"([{"ID":"folded","id":"exact"}])", "exact", ""},
      // A wrong value that loses is never read.
      {R"([{"ID":5,"id":"exact"}])", "exact", ""},
      {R"([{"id":"exact","ID":5}])", "exact", ""},
      // A null that wins empties the field.
      {R"([{"ID":"folded","id":null}])", "", ""},
      // A repeated name: its last value.
      {R"([{"id":7,"id":"last"}])", "last", ""},
      // Among other cases, the smallest name in byte order.
      {R"([{"Id":"Id","ID":"ID"}])", "ID", ""},
      {R"([{"ID":"ID","Id":"Id"}])", "ID", ""},
      {R"([{"iD":"iD","idx":"no","i_d":"no"}])", "iD", ""},
      // Within "video" and "transcode" alike.
      {R"([{"video":{"TRANSCODE":{"playback_url":"a"},"transcode":{"Playback_URL":"b"}}}])", "", "b"},
      {R"([{"video":{"transcode":{"PLAYBACK_URL":"a","playback_url":"b"}}}])", "", "b"},
      {R"([{"VIDEO":{"transcode":{"playback_url":"a"}},"video":null}])", "", ""},
      {R"([{"video":{"transcode":{"playback_url":"a"}},"Video":"wrong"}])", "", "a"},
  };
  for (const Case& c : cases) {
    auto page = decodeMediaPage(c.body);
    ASSERT_TRUE(page.has_value()) << c.body << ": " << page.error().message();
    ASSERT_EQ(page->size(), 1u) << c.body;
    EXPECT_EQ((*page)[0].ID, c.id) << c.body;
    EXPECT_EQ((*page)[0].Video.Transcode.PlaybackURL, c.playbackURL) << c.body;
    expectSameInAnyBlocks(c.body);
  }
}

TEST(DecodeMediaPage, UnknownMembersAreSkippedWhateverTheyHold) {
  // Ten thousand arrays, one inside the other: a page sets no limit on the depth of a member it
  // skips, while the other records refuse anything past 64 levels.
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  // "more" holds known names with wrong types, which must neither fill the outer record nor fail
  // it. "sizes" begins with a known name, so a match on the first letters alone would read "12" as
  // the size and fail.
  std::string body = R"([{"deep":)" + deep + R"(,"id":"1","more":{"id":2,"size":"x","video":[{}]},)" +
                     R"("sizes":"12","mime_type":"image/jpeg","size":3}])";
  auto page = decodeMediaPage(body);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(*page, (std::vector<Media>{{.ID = "1", .Size = 3}}));
}

TEST(DecodeMediaPage, SizesAreWholeNumbersWithin64Bits) {
  struct Case {
    std::string_view body;
    int64_t size;
  };
  // Zero is the least size a page accepts, as a negative one is refused by name in
  // ErrorsNameTheFault; -0 passes because its value is zero.
  const Case cases[] = {
      {R"([{"size":0}])", 0},
      {R"([{"size":-0}])", 0},
      {R"([{"size":9223372036854775807}])", INT64_MAX},
  };
  for (const Case& c : cases) {
    auto page = decodeMediaPage(c.body);
    ASSERT_TRUE(page.has_value()) << c.body << ": " << page.error().message();
    EXPECT_EQ(page->at(0).Size, c.size) << c.body;
  }
}

TEST(DecodeMediaPage, KeepsEveryWellFormedCharacter) {
  // The first and last of each length, and those around the surrogates.
  const std::string name =
      "\x7F|\xC2\x80|\xDF\xBF|\xE0\xA0\x80|\xED\x9F\xBF|\xEE\x80\x80|\xEF\xBF\xBF|"
      "\xF0\x90\x80\x80|\xF4\x8F\xBF\xBF";
  // The characters go in as raw bytes and not as escapes. Even 0x7F may stand so, since JSON
  // demands an escape only for control characters below 0x20, the quote and the backslash.
  std::string body = "[{\"filename\":\"" + name + "\"}]";
  auto page = decodeMediaPage(body);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->at(0).Filename, name);
  expectSameInAnyBlocks(body);
}

TEST(DecodeMediaPage, ErrorsNameTheFault) {
  struct Case {
    std::string_view body;
    std::string error;
  };
  // A number is quoted as the body spells it (2.0E+1, not 20), and a field by its own name even
  // when the body wrote "Size". Range is checked apart from sign: -9223372036854775808 fits in 64
  // bits and is reported as negative, while -9223372036854775809 is out of range. The fields are
  // read in a fixed order, so a bad "id" is reported before a bad "size" or "video" that stands
  // earlier in the body.
  const Case cases[] = {
      {R"([{"size":1.5}])", "cannot read \"size\": 1.5 is not an integer"},
      // A size below zero names the media, wherever its id stands.
      {R"([{"size":-5,"id":"m7"}])", "media \"m7\" has a negative size: -5"},
      {R"([{"id":"1","size":1},{"size":-9223372036854775808}])",
       "media \"\" has a negative size: -9223372036854775808"},
      {R"([{"size":1e3}])", "cannot read \"size\": 1e3 is not an integer"},
      {R"([{"size":2.0E+1}])", "cannot read \"size\": 2.0E+1 is not an integer"},
      {R"([{"size":9223372036854775808}])", "cannot read \"size\": 9223372036854775808 is out of range"},
      {R"([{"size":-9223372036854775809}])", "cannot read \"size\": -9223372036854775809 is out of range"},
      {R"([{"size":123456789012345678901234567890}])",
       "cannot read \"size\": 123456789012345678901234567890 is out of range"},
      {R"([{"size":true}])", "cannot read \"size\": boolean, expected an integer"},
      {R"([{"Size":[1]}])", "cannot read \"size\": array, expected an integer"},
      {R"([{"id":1}])", "cannot read \"id\": number, expected a string"},
      {R"([{"md5sum":{"a":"b"}}])", "cannot read \"md5sum\": object, expected a string"},
      {R"([{"filename":false}])", "cannot read \"filename\": boolean, expected a string"},
      {R"([{"directory_id":[]}])", "cannot read \"directory_id\": array, expected a string"},
      {R"([{"download_url":0}])", "cannot read \"download_url\": number, expected a string"},
      {R"([{"video":[]}])", "cannot read \"video\": array, expected an object"},
      {R"([{"video":{"transcode":7}}])", "cannot read \"transcode\": number, expected an object"},
      {R"([{"video":{"transcode":{"playback_url":7}}}])", "cannot read \"playback_url\": number, expected a string"},
      // A wrong value that wins over a right one.
      {R"([{"id":"1","ID":"2","id":3}])", "cannot read \"id\": number, expected a string"},
      // Several faults in one media: the first in the order the fields are read.
      {R"([{"video":"x","size":"1","id":2}])", "cannot read \"id\": number, expected a string"},
      {R"([{"id":"1"},[]])", "cannot read media: array, expected an object"},
      {R"("[]")", "cannot read media page: string, expected an array"},
      {"true", "cannot read media page: boolean, expected an array"},
      {"12", "cannot read media page: number, expected an array"},
      {" \r\n\t ", "unexpected end of JSON input"},
      {R"([{"id":"1"})", "parse error: premature EOF"},
      {R"([{"id":"1"},])", "parse error: unallowed token at this point in JSON text"},
      {"[\"\xff\"]", "lexical error: invalid bytes in UTF8 string."},
      // Kept texts are well-formed UTF-8: no encoded surrogate, overlong
      // form or code point past U+10FFFF, whether sent as bytes or escaped.
      {"[{\"filename\":\"a\xED\xA0\x80\"}]", "cannot read \"filename\": not valid UTF-8"},
      {"[{\"id\":\"\xC0\xAF\"}]", "cannot read \"id\": not valid UTF-8"},
      {"[{\"md5sum\":\"\xE0\x80\xAF\"}]", "cannot read \"md5sum\": not valid UTF-8"},
      {"[{\"video\":{\"transcode\":{\"playback_url\":\"\xF4\x90\x80\x80\"}}}]",
       "cannot read \"playback_url\": not valid UTF-8"},
      {R"([{"directory_id":"\udc00"}])", "cannot read \"directory_id\": not valid UTF-8"},
      {"nul", "lexical error: invalid string in json text."},
  };
  for (const Case& c : cases) {
    auto page = decodeMediaPage(c.body);
    ASSERT_FALSE(page.has_value()) << c.body;
    EXPECT_EQ(page.error().message(), c.error) << c.body;
    // The error text must not depend on the blocks either, so a message may not carry anything
    // counted from the start of a block.
    expectSameInAnyBlocks(c.body);
  }
}

TEST(DecodeMediaPage, WhatFollowsThePageIsNotRead) {
  // "null{" ends its page without a bracket, and \xff\xfe is not even UTF-8, so nothing past the
  // end may be checked, not only not parsed.
  for (std::string_view body : {"[] x", "null{", "[]]", "[{\"id\":\"1\"}]\xff\xfe", "[]\n[", "[] 12"}) {
    auto page = decodeMediaPage(body);
    ASSERT_TRUE(page.has_value()) << body << ": " << page.error().message();
    // Only the body that starts with "[{" holds a record; the others are empty pages.
    EXPECT_EQ(page->size(), body.starts_with("[{") ? 1u : 0u) << body;
    // Fed a byte at a time, "[] x" is complete after its second block. The writes that follow must
    // be accepted and ignored, not reported as errors.
    expectSameInAnyBlocks(body);
  }
}

TEST(DecodeRecords, QuotaAndDirectory) {
  EXPECT_EQ(decodeQuota(R"({"bytes_used":1234,"extra":true})").value(), 1234);
  // A missing "bytes_used" reads as zero, but an empty body is an error, so an answer that was
  // lost is not taken for an empty account.
  EXPECT_EQ(decodeQuota(R"({})").value(), 0);
  EXPECT_FALSE(decodeQuota("").has_value());
  EXPECT_FALSE(decodeQuota(R"({"bytes_used":"1"})").has_value());

  // "Name" is matched in another case here too, and the second object after the record is left
  // unread.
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
  // The whole text must be the number: spaces at either end, separators, a hex prefix, a second
  // sign or a sign alone are all refused, where a parser that stops at the first odd character
  // would read "4x" as 4.
  for (const char* bad : {"", " 42", "42 ", "1,000", "+", "-", "4x", "0x10", "++1"}) {
    EXPECT_FALSE(parseInt64(bad).has_value()) << bad;
  }
  EXPECT_EQ(parseInt64("").error().message(), "parsing \"\": invalid syntax");
  EXPECT_EQ(parseInt64("9223372036854775808").error().message(), "parsing \"9223372036854775808\": value out of range");
}

// Every decoder of a service answer, its outcome as one line of text.
std::string decodeWith(std::string_view decoder, std::string_view body) {
  // Generic in both arguments, because the decoders return different types. `describe` runs only
  // on a success, so it may use the value without a check.
  auto show = [](const auto& result, auto describe) -> std::string {
    if (!result) return "error: " + result.error().message();
    return describe(*result);
  };
  if (decoder == "page") {
    // Only the count is shown, so the table can use names of thousands of characters without
    // repeating them; the fields are checked by the tests above.
    return show(decodeMediaPage(body),
                [](const std::vector<Media>& page) { return std::to_string(page.size()) + " media"; });
  }
  if (decoder == "directory") {
    return show(decodeDirectory(body),
                [](const Directory& d) { return "directory " + d.ID + "|" + d.Name + "|" + d.ParentID; });
  }
  if (decoder == "quota") {
    return show(decodeQuota(body), [](int64_t used) { return "quota " + std::to_string(used); });
  }
  // The count is plain text and not JSON. A leading plus is accepted, so "+12" gives 12, but "-3"
  // is refused as a negative count although parseInt64 itself takes a minus sign.
  if (decoder == "count") {
    return show(decodeMediaCount(body), [](int64_t count) { return "count " + std::to_string(count); });
  }
  // The marker comes back percent-encoded in part: a space becomes %20, "#" becomes %23 and the
  // byte 0xFF becomes %FF, while "&", "=" and "+" stay as they are. A marker that is empty or only
  // blanks is an error.
  if (decoder == "marker") {
    return show(decodeEndMarker(body), [](const std::string& marker) { return "marker " + marker; });
  }
  if (decoder == "tokens") {
    return show(auth::decodeTokens(body),
                [](const auth::TokenResponse& t) { return "tokens " + t.AccessToken + "|" + t.RefreshToken; });
  }
  if (decoder == "user") {
    return show(auth::decodeUser(body), [](const auth::UserResponse& u) { return "user " + u.ID + "|" + u.Email; });
  }
  // A misspelt decoder name in the table is recorded as a failure, and the loop goes on to the
  // next case.
  ADD_FAILURE() << "no decoder " << decoder;
  return "";
}

TEST(DecodeRecords, EveryDecoderFailsCleanlyOnHostileAnswers) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The object and its 100 arrays make 101 levels, past the limit of 64. The depth is reported
  // before the type: `deep` sent as a directory gives the nesting error, not "array, expected an
  // object".
  const std::string deepObject = R"({"a":)" + std::string(100, '[') + std::string(100, ']') + "}";
  struct Case {
    std::string_view decoder;
    std::string body;
    std::string outcome;
  };
  const std::string parseFF =
      "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
      "value - invalid literal; last read: '\\xFF'";
  // The column is the place of the bad byte, counted from 1. In {"name": "a\xFF"} the text's
  // opening quote is at 10 and the "a" at 11, so the byte is at 12; the longer "access_token"
  // moves it to 20.
  auto badString = [](int column) {
    return "[json.exception.parse_error.101] parse error at line 1, column " + std::to_string(column) +
           ": syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
           "'\"a\\xFF'";
  };
  // Texts past their bound fail at once, their error showing only their start.
  const std::string huge(10 << 20, 'x');
  const std::string hugeStart = "\"" + std::string(32, 'x') + "...\"";
  // Exactly at the limit for a file name, which must still pass: the bound is inclusive.
  const std::string longName = std::string(4096, 'n');
  // Past 64 bits the page decoder still quotes the digits as sent. The quota goes through
  // nlohmann::json, which turns an integer too large for its 64-bit types into a double, so
  // 18446744073709551616 shows as 1.8446744073709552e+19, while 9223372036854775808 still fits
  // unsigned and keeps its digits. 1e400 is too large even for a double and fails in the parser.
  // In a member that the directory does not use, a huge number does no harm.
  const Case cases[] = {
      {"page", R"([{"id":")" + huge + R"("}])",
       "error: the service sent a media id of 10485760 bytes, more than the 4096 this program takes: " + hugeStart},
      {"page", R"([{"id":"m1","filename":")" + huge + R"("}])",
       "error: the service sent a file name of 10485760 bytes, more than the 4096 this program takes: " + hugeStart},
      {"page", R"([{"id":"m1","filename":")" + longName + R"("}])", "1 media"},
      {"page", R"([{"id":"m1","download_url":"http://a/)" + std::string(16384, 'u') + R"("}])",
       "error: the service sent a download address of 16393 bytes, more than the 16384 this program takes: "
       "\"http://a/uuuuuuuuuuuuuuuuuuuuuuu...\""},
      {"directory", R"({"id":"d1","name":"a","parent_id":")" + huge + R"("})",
       "error: the service sent a parent directory id of 10485760 bytes, more than the 4096 this program takes: " +
           hugeStart},
      {"directory", R"({"id":"d1","name":"\u0001)" + huge + R"("})",
       "error: the service sent a folder name of 10485761 bytes, more than the 4096 this program takes: "
       "\"\\x01" +
           std::string(31, 'x') + "...\""},
      {"marker", huge,
       "error: the service sent a listing marker of 10485760 bytes, more than the 4096 this program takes: " +
           hugeStart},
      // Invalid UTF-8: a body of one byte, and the byte inside a text.
      {"page", "\xFF", "error: lexical error: invalid char in json text."},
      {"directory", "\xFF", "error: " + parseFF},
      {"quota", "\xFF", "error: " + parseFF},
      {"tokens", "\xFF", "error: " + parseFF},
      {"user", "\xFF", "error: " + parseFF},
      {"directory", "{\"name\": \"a\xFF\"}", "error: " + badString(12)},
      {"tokens", "{\"access_token\": \"a\xFF\"}", "error: " + badString(20)},
      {"count", "4\xFF", "error: parsing \"4\\xFF\": invalid syntax"},
      {"marker", "n\xFF&1=+", "marker n%FF&1=+"},
      // Wrong types.
      {"page", R"([{"id":1}])", "error: cannot read \"id\": number, expected a string"},
      {"directory", R"({"parent_id":7})", "error: cannot read \"parent_id\": number, expected a string"},
      {"directory", R"(["d1"])", "error: cannot read directory: array, expected an object"},
      {"quota", R"({"bytes_used":"12"})", "error: cannot read \"bytes_used\": string, expected an integer"},
      {"quota", R"({"bytes_used":1.5})", "error: cannot read \"bytes_used\": 1.5 is not an integer"},
      {"tokens", R"({"access_token":{"a":1}})", "error: cannot read \"access_token\": object, expected a string"},
      {"tokens", R"("token")", "error: cannot read tokens: string, expected an object"},
      {"user", R"({"email":["a@b"]})", "error: cannot read \"email\": array, expected a string"},
      {"count", "1.5e3", "error: parsing \"1.5e3\": invalid syntax"},
      // Numbers past 64 bits.
      {"page", R"([{"size":18446744073709551616}])",
       "error: cannot read \"size\": 18446744073709551616 is out of range"},
      {"quota", R"({"bytes_used":9223372036854775808})",
       "error: cannot read \"bytes_used\": 9223372036854775808 is out of range"},
      {"quota", R"({"bytes_used":18446744073709551616})",
       "error: cannot read \"bytes_used\": 1.8446744073709552e+19 is out of range"},
      {"quota", R"({"bytes_used":1e400})", "error: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {"count", "9223372036854775808", "error: parsing \"9223372036854775808\": value out of range"},
      {"directory", R"({"id":"d","size":123456789012345678901234567890})", "directory d||"},
      // Negative sizes.
      {"page", R"([{"id":"m1","size":-1}])", "error: media \"m1\" has a negative size: -1"},
      {"quota", R"({"bytes_used":-1})", "error: cannot read \"bytes_used\": -1 is negative"},
      {"count", "-3", "error: parsing \"-3\": negative count"},
      // Deep nesting: a page skips an unknown member whatever it holds; the
      // other records refuse it past 64 levels.
      {"page", deep, "error: cannot read media: array, expected an object"},
      {"page", "[{\"x\":" + deep + ",\"id\":\"1\"}]", "1 media"},
      {"directory", deep, "error: JSON nested deeper than 64 levels"},
      {"quota", deepObject, "error: JSON nested deeper than 64 levels"},
      {"tokens", deep, "error: JSON nested deeper than 64 levels"},
      {"user", deepObject, "error: JSON nested deeper than 64 levels"},
      // Empty bodies.
      {"page", "", "error: unexpected end of JSON input"},
      {"directory", "", "error: unexpected end of JSON input"},
      {"quota", " \r\n", "error: unexpected end of JSON input"},
      {"tokens", "", "error: unexpected end of JSON input"},
      {"user", "", "error: unexpected end of JSON input"},
      {"count", "", "error: parsing \"\": invalid syntax"},
      {"marker", "", "error: the listing page has no X-End-Marker"},
      {"marker", " \t ", "error: the listing page has no X-End-Marker"},
      // And what they read when the answer is right.
      {"directory", R"({"id":"d1","name":"été","parent_id":"root"})", "directory d1|été|root"},
      {"tokens", R"({"access_token":"a","refresh_token":"r","expires_in":3600})", "tokens a|r"},
      // Bearer tokens: letters, digits and -._~+/, then "=" only at the end.
      {"tokens", R"({"access_token":"aZ09-._~+/==","refresh_token":"r="})", "tokens aZ09-._~+/==|r="},
      {"tokens", R"({"access_token":"","refresh_token":"r"})",
       "error: the service sent an access token that is not valid"},
      {"tokens", R"({"access_token":"==","refresh_token":"r"})",
       "error: the service sent an access token that is not valid"},
      {"tokens", R"({"access_token":"a=b","refresh_token":"r"})",
       "error: the service sent an access token that is not valid"},
      {"tokens", R"({"access_token":"a b","refresh_token":"r"})",
       "error: the service sent an access token that is not valid"},
      {"tokens", R"({"access_token":"a\u0000","refresh_token":"r"})",
       "error: the service sent an access token that is not valid"},
      {"tokens", R"({"access_token":"é","refresh_token":"r"})",
       "error: the service sent an access token that is not valid"},
      {"tokens", R"({"access_token":"a"})", "error: the service sent a refresh token that is not valid"},
      {"tokens", R"({"access_token":"a","refresh_token":"r\n"})",
       "error: the service sent a refresh token that is not valid"},
      // Refresh tokens: any visible ASCII and spaces; they travel form-encoded.
      {"tokens", R"({"access_token":"a","refresh_token":"r&x=<y> %2B\"~"})", "tokens a|r&x=<y> %2B\"~"},
      {"tokens", R"({"access_token":"a","refresh_token":"r\u007f"})",
       "error: the service sent a refresh token that is not valid"},
      {"tokens", R"({"access_token":"a","refresh_token":"ré"})",
       "error: the service sent a refresh token that is not valid"},
      {"user", R"({"id":"42","email":"a@b.c"})", "user 42|a@b.c"},
      {"count", "+12", "count 12"},
      {"marker", "n&6=+", "marker n&6=+"},
      {"marker", "a b#c\x01", "marker a%20b%23c%01"},
  };
  for (const Case& c : cases) {
    std::string got = decodeWith(c.decoder, c.body);
    // The body is cut to 60 bytes in the message, as some cases hold ten megabytes.
    EXPECT_EQ(got, c.outcome) << c.decoder << ": " << c.body.substr(0, 60);
    // Whatever the body, the outcome can go into a JSON record as it is.
    EXPECT_TRUE(utf8::isWellFormed(got)) << got;
    // By default dump() throws on ill-formed UTF-8. An outcome that passed a raw 0xFF through
    // would fail here, which is why errors spell that byte as \xFF and the marker carries it as
    // %FF.
    EXPECT_NO_THROW((void)nlohmann::json(got).dump()) << got;
  }
}

}  // namespace
}  // namespace pixmora::api
