/*
 * Checks how the API client reads media listings and single directories, from whole pages down to
 * broken bytes on the wire. A fixture signs in to a development server holding 2500 generated
 * media and rebuilds the expected entries from the server's own account data. Tests that need a
 * bad answer install a fault for one endpoint, make the call and compare the exact error text. The
 * listing is walked by handing the marker of one page to the next request, which is why several
 * tests insist that a page without a usable marker is an error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "support/service_fixture.h"

namespace pixmora {
namespace {

using devserver::Endpoint;
using devserver::EndpointFault;
using devserver::FaultAction;

// Pages of a thousand media, each some hundred KiB, so that a page arrives
// from the connection in several blocks; tiny files keep the sums cheap.
devserver::Options thousandsOfMedia() {
  auto options = testing::smallAccount(2500, 1000);
  options.account.generate.maxSize = 64;
  return options;
}

// Serves the failure text only; whether two media are equal is decided by their own comparison
// operator.
std::string describe(const api::Media& m) {
  return m.ID + "|" + m.DirectoryID + "|" + m.Filename + "|" + std::to_string(m.Size) + "|" + m.DownloadURL + "|" +
         m.MD5Sum + "|" + m.Video.Transcode.PlaybackURL;
}

// ASSERT_EQ returns from this helper only, so the calling test goes on after a size mismatch. The
// loop stops at the first difference, since one lost entry would shift all those after it and
// flood the output.
void expectSameMedia(const std::vector<api::Media>& got, const std::vector<api::Media>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      ADD_FAILURE() << "media " << i << ": " << describe(got[i]) << " instead of " << describe(want[i]);
      return;
    }
  }
}

// GoogleTest builds a new fixture object for each test, so each one starts signed in to its own
// server, and faults or expired tokens do not carry over to the next.
class GetMediaTest : public ::testing::Test {
 protected:
  GetMediaTest() : f(thousandsOfMedia()) { f.signIn(); }

  // Media `from` to `to` (not included) as the service lists them.
  std::vector<api::Media> listed(size_t from, size_t to) const {
    std::vector<api::Media> page;
    const auto& account = f.server.account();
    for (size_t i = from; i < to; ++i) {
      const auto& media = account.media()[i];
      page.push_back({.ID = media.id,
                      .DirectoryID = media.directoryId,
                      .Filename = media.filename,
                      .Size = static_cast<int64_t>(media.size),
                      .DownloadURL = f.server.downloadUrl(media),
                      .MD5Sum = account.md5(i)});
      // Media ids are digits: the playback URL holds them as they are.
      if (media.video) {
        // Set for videos only; for other media the expected URL stays empty, so a playback URL
        // made up for a photo would show as a difference.
        page.back().Video.Transcode.PlaybackURL = f.server.apiUrl() + "/playback/" + media.id + ".m3u8";
      }
    }
    return page;
  }

  testing::ServiceFixture f;
  Context ctx = Context::background();
};

TEST_F(GetMediaTest, WalksTheListingAsTheServiceListsIt) {
  std::vector<api::Media> all;
  std::vector<size_t> pageSizes;
  std::string marker;
  // Four requests are expected: 2500 media make pages of 1000, 1000 and 500, then an empty one.
  // The cap of 10 ends the walk should the markers lead back to earlier pages, and the page sizes
  // then fail to match.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = f.api->GetMedia(ctx, marker);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    pageSizes.push_back(page->media.size());
    if (page->media.empty()) break;
    // The short page of 500 must have a marker too: the walk ends at an empty page, not at a short
    // one.
    ASSERT_FALSE(page->nextMarker.empty());
    marker = page->nextMarker;
    all.insert(all.end(), page->media.begin(), page->media.end());
  }
  EXPECT_EQ(pageSizes, (std::vector<size_t>{1000, 1000, 500, 0}));
  // Compared whole: the account's hard names (spaces, "+", "/", non-ASCII)
  // and its videos are among them.
  expectSameMedia(all, listed(0, 2500));
}

TEST_F(GetMediaTest, OnlyTheAnswerAfterARefreshIsDecoded) {
  f.server.expireAccessTokens();
  auto page = f.api->GetMedia(ctx, "");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  expectSameMedia(page->media, listed(0, 1000));

  // The 401 came with a JSON object, which read as a page would fail it.
  std::vector<std::pair<Endpoint, int>> requests;
  for (const auto& entry : f.server.requestLog()) requests.emplace_back(entry.endpoint, entry.status);
  // Comparing the whole log also rules out a second refresh or a further repeat of the listing
  // request.
  EXPECT_EQ(requests, (std::vector<std::pair<Endpoint, int>>{
                          {Endpoint::Media, 401}, {Endpoint::Token, 200}, {Endpoint::Media, 200}}));
}

TEST_F(GetMediaTest, AnswersThatAreNotAPageAreErrors) {
  struct Case {
    FaultAction action;
    int status;
    std::string error;  // empty: a page, told by `mediaCount` and `marker`
    size_t mediaCount = 0;
    std::string marker;
  };
  // NullBody is the only case that yields a page: no media, but a marker, whose "&", "=" and "+"
  // must come through unaltered.
  const Case cases[] = {
      {FaultAction::Status, 503, "unexpected status code: 503 Service Unavailable"},
      {FaultAction::Status, 404, "unexpected status code: 404 Not Found"},
      {FaultAction::MalformedJson, 0, "parse error: premature EOF"},
      {FaultAction::WrongTypes, 0, "cannot read \"size\": string, expected an integer"},
      {FaultAction::EmptyBody, 0, "unexpected end of JSON input"},
      {FaultAction::NullBody, 0, "", 0, "n&1000=+"},
      // Without the next page's marker the listing would start over.
      {FaultAction::NoEndMarker, 0, "the listing page has no X-End-Marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(devserver::actionName(c.action)) + " " + std::to_string(c.status));
    // Built anew for each case, so that the previous case's fault is not kept beside the new one.
    devserver::Faults faults;
    faults.endpoints.push_back(EndpointFault{.endpoint = Endpoint::Media, .action = c.action, .status = c.status});
    f.server.setFaults(faults);
    auto page = f.api->GetMedia(ctx, "");
    if (!c.error.empty()) {
      ASSERT_FALSE(page.has_value());
      EXPECT_EQ(page.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(page->media.size(), c.mediaCount);
    EXPECT_EQ(page->nextMarker, c.marker);
  }
}

// An answer of the given bytes, as they stand, to every request of `endpoint`.
devserver::Faults rawAnswer(Endpoint endpoint, std::string bytes) {
  devserver::Faults faults;
  faults.endpoints.push_back(EndpointFault{.endpoint = endpoint, .action = FaultAction::Raw, .raw = std::move(bytes)});
  return faults;
}

// Folds success and failure into one text, so a case needs a single expected string and an
// unexpected success still shows what was read.
std::string outcome(const Result<api::Directory>& directory) {
  if (!directory) return "error: " + directory.error().message();
  return "directory " + directory->ID + "|" + directory->Name + "|" + directory->ParentID;
}

TEST_F(GetMediaTest, BrokenAnswersOnTheWireFailCleanly) {
  // This body is 37 bytes long. The case cut short announces 100, so the error must tell of 100 -
  // 37 = 63 bytes remaining.
  const std::string body = R"({"id":"d1","name":"a","parent_id":""})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string url = "\"" + f.server.apiUrl() + "/directories/" + f.server.userId() + "/d1\"";
  struct Case {
    std::string name;
    std::string raw;
    std::string outcome;
  };
  // In the 14-byte body 0xFF is the eleventh byte, hence column 11 in the parse error. The
  // expected texts hold a backslash, an "x" and two hex digits where the wire had a raw byte.
  const Case cases[] = {
      {"a well-formed answer", "HTTP/1.1 200 OK\r\n" + length + "\r\n" + body, "directory d1|a|"},
      {"a name with the byte 0xFF", "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"name\":\"a\xFF\xFE\"}",
       "error: [json.exception.parse_error.101] parse error at line 1, column 11: syntax error while "
       "parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"a\\xFF'"},
      {"a reason phrase that is not UTF-8", "HTTP/1.1 503 \xFF\xFE\r\nContent-Length: 0\r\n\r\n",
       "error: unexpected status code: 503 \\xFF\\xFE"},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + body,
       "error: GET " + url + ": transfer closed with " + std::to_string(100 - body.size()) +
           " bytes remaining to read"},
      {"no status line", "\xFF\xFE garbage\r\n\r\n", "error: GET " + url + ": Received HTTP/0.9 when not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.server.setFaults(rawAnswer(Endpoint::Directory, c.raw));
    std::string got = outcome(f.api->GetDirectory(ctx, "d1"));
    EXPECT_EQ(got, c.outcome);
    // By default dump() throws on a string that is not valid UTF-8, so this shows that the error
    // text can be passed on as JSON even when the answer held stray bytes.
    EXPECT_NO_THROW((void)nlohmann::json(got).dump());
  }
}

// A directory id is the service's text: it stays one path segment, whatever
// it holds.
TEST_F(GetMediaTest, ADirectoryIdStaysOnePathSegment) {
  f.server.clearLog();
  // Unescaped, "../" could climb out of the user's folder, "?" would start a query and "#" a
  // fragment. The log must show them all in the path, with ":userid" left as it is and the query
  // empty.
  auto got = f.api->GetDirectory(ctx, "../x?y#z:userid");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unexpected status code: 404 Not Found");
  auto log = f.server.requestLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].endpoint, Endpoint::Directory);
  EXPECT_EQ(log[0].path, "/directories/" + f.server.userId() + "/../x?y#z:userid");
  EXPECT_EQ(log[0].query, "");
}

TEST_F(GetMediaTest, APageWithMediaButABlankMarkerEndsTheListing) {
  const std::string page = R"([{"id":"1","size":3}])";
  // Each variant brings its own line end, so the empty one drops the header and still leaves a
  // well-formed answer. Blanks and tabs alone count as no marker.
  for (std::string marker : {"", "X-End-Marker: \r\n", "X-End-Marker:  \t \r\n"}) {
    SCOPED_TRACE(marker);
    f.server.setFaults(rawAnswer(Endpoint::Media, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) +
                                                      "\r\n" + marker + "\r\n" + page));
    auto got = f.api->GetMedia(ctx, "");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "the listing page has no X-End-Marker");
  }
}

TEST_F(GetMediaTest, APageBodyPast64MiBIsRefused) {
  // A page of one media followed by 65 MiB of spaces: whatever follows the
  // page is not read, but it is not received for ever either.
  std::string page = R"([{"id":"1","size":3}])" + std::string(size_t{65} << 20, ' ');
  f.server.setFaults(rawAnswer(Endpoint::Media, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) +
                                                    "\r\nX-End-Marker: mk1\r\n\r\n" + page));
  auto got = f.api->GetMedia(ctx, "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "the listing page is larger than 64 MiB");
}

}  // namespace
}  // namespace pixmora
