#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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
  options.account.generate.max_size = 64;
  return options;
}

std::string describe(const api::Media& m) {
  return m.ID + "|" + m.DirectoryID + "|" + m.Filename + "|" + std::to_string(m.Size) + "|" +
         m.DownloadURL + "|" + m.MD5Sum + "|" + m.Video.Transcode.PlaybackURL;
}

void expectSameMedia(const std::vector<api::Media>& got, const std::vector<api::Media>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      ADD_FAILURE() << "media " << i << ": " << describe(got[i]) << " instead of " << describe(want[i]);
      return;
    }
  }
}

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
                      .DirectoryID = media.directory_id,
                      .Filename = media.filename,
                      .Size = static_cast<int64_t>(media.size),
                      .DownloadURL = f.server.downloadUrl(media),
                      .MD5Sum = account.md5(i)});
      // Media ids are digits: the playback URL holds them as they are.
      if (media.video) {
        page.back().Video.Transcode.PlaybackURL =
            f.server.apiUrl() + "/playback/" + media.id + ".m3u8";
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
  for (int pages = 0; pages < 10; ++pages) {
    auto page = f.api->GetMedia(ctx, marker);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    pageSizes.push_back(page->media.size());
    if (page->media.empty()) break;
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
  const Case cases[] = {
      {FaultAction::Status, 503, "unexpected status code: 503 Service Unavailable"},
      {FaultAction::Status, 404, "unexpected status code: 404 Not Found"},
      {FaultAction::MalformedJson, 0, "parse error: premature EOF"},
      {FaultAction::WrongTypes, 0, "cannot read \"size\": string, expected an integer"},
      {FaultAction::EmptyBody, 0, "unexpected end of JSON input"},
      {FaultAction::NullBody, 0, "", 0, "n&1000=+"},
      {FaultAction::NoEndMarker, 0, "", 1000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(devserver::actionName(c.action)) + " " + std::to_string(c.status));
    devserver::Faults faults;
    faults.endpoints.push_back(
        EndpointFault{.endpoint = Endpoint::Media, .action = c.action, .status = c.status});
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

}  // namespace
}  // namespace pixmora
