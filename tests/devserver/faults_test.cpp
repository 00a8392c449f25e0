// Each fault of the stand-in service, once.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "support.h"

namespace pixmora::devserver::testing {
namespace {

using namespace std::chrono_literals;

// Fixture that signs in before each test and keeps the access token for its requests. Faults are
// set through setFaults, which replaces the whole set, so a second call also ends the faults of
// the first. The token is issued before a test sets its faults; tests that need one issued under
// them sign in again. Media ids count from 1 while indexes and md5() count from 0: id "3" is index
// 2.
class FaultsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    token = signIn().accessToken;
  }

  // The listing's record of media `id`.
  json listed(const std::string& id) {
    std::string marker;
    for (;;) {
      auto answer = page(token, marker);
      json items = json::parse(answer->body);
      if (items.empty()) return nullptr;
      for (const json& item : items)
        if (item["id"] == id) return item;
      marker = answer->get_header_value("X-End-Marker");
    }
  }

  void fault(EndpointFault f) {
    Faults faults;
    faults.endpoints.push_back(f);
    server.setFaults(faults);
  }

  std::string token;
};

TEST_F(FaultsTest, AccessTokenExpiresAfterItsRequestsAndRefreshGivesAFreshOne) {
  Faults faults;
  // Uses are counted across endpoints: the quota and the listing request take up the two, and the
  // third request is refused. The refresh token is untouched by this, and the new access token
  // starts with its own count.
  faults.tokenMaxUses = 2;
  server.setFaults(faults);
  Tokens tokens = signIn();
  EXPECT_EQ(get("/my/quota", tokens.accessToken)->status, 200);
  EXPECT_EQ(get(mediaPath(), tokens.accessToken)->status, 200);
  auto third = get("/my/quota", tokens.accessToken);
  EXPECT_EQ(third->status, 401);
  EXPECT_EQ(third->get_header_value("WWW-Authenticate"), "Bearer error=\"invalid_token\"");
  auto refreshed = postForm(refreshForm(tokens.refreshToken));
  ASSERT_EQ(refreshed->status, 200);
  EXPECT_EQ(get("/my/quota", json::parse(refreshed->body)["access_token"])->status, 200);
}

TEST_F(FaultsTest, AccessTokenExpiresWithAge) {
  Faults faults;
  // The token was issued in SetUp, before the lifetime was set, yet the limit applies to it: age
  // is judged at the time of the request. 20 ms of sleep leaves a wide margin over 1 ms.
  faults.tokenLifetime = 1ms;
  server.setFaults(faults);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(get("/my/quota", token)->status, 401);
}

// The second listing request finds the tokens issued so far expired, once;
// a refresh then gives the tokens the test chose, and they work.
TEST_F(FaultsTest, TokensExpireAtAListingRequestAndRefreshGivesTheChosenTokens) {
  auto parsed = parseFaults(
      R"({"expire_tokens_at_listing": 2, "refresh_access_token": "chosen-access", "refresh_refresh_token": "chosen-refresh"})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  json shown = json::parse(faultsToJson(*parsed));
  EXPECT_EQ(shown["expire_tokens_at_listing"], 2);
  EXPECT_EQ(shown["refresh_access_token"], "chosen-access");
  EXPECT_EQ(shown["refresh_refresh_token"], "chosen-refresh");
  server.setFaults(*parsed);
  // Signed in under the fault, so these tokens are issued before the second listing request and
  // fall to it. The quota request does not move the listing counter; the two calls of page() do.
  Tokens tokens = signIn();
  EXPECT_EQ(get("/my/quota", tokens.accessToken)->status, 200);
  EXPECT_EQ(page(tokens.accessToken, "")->status, 200);
  auto second = page(tokens.accessToken, "");
  EXPECT_EQ(second->status, 401);
  EXPECT_EQ(second->get_header_value("WWW-Authenticate"), "Bearer error=\"invalid_token\"");
  EXPECT_EQ(get("/my/quota", tokens.accessToken)->status, 401);  // expired for every request

  auto refreshed = postForm(refreshForm(tokens.refreshToken));
  ASSERT_EQ(refreshed->status, 200);
  json answer = json::parse(refreshed->body);
  EXPECT_EQ(answer["access_token"], "chosen-access");
  EXPECT_EQ(answer["refresh_token"], "chosen-refresh");
  EXPECT_EQ(page("chosen-access", "")->status, 200);                   // listing request 3: no more expiry
  EXPECT_EQ(postForm(refreshForm(tokens.refreshToken))->status, 400);  // the old one is used up
  // The chosen refresh token is good once, and gives the chosen pair again.
  auto again = postForm(refreshForm("chosen-refresh"));
  ASSERT_EQ(again->status, 200);
  EXPECT_EQ(json::parse(again->body)["refresh_token"], "chosen-refresh");
  EXPECT_EQ(get("/my/quota", "chosen-access")->status, 200);
}

TEST_F(FaultsTest, RefreshIsRefusedWithTheGivenStatus) {
  Faults faults;
  faults.refuseRefresh = true;
  faults.refuseRefreshStatus = 401;
  server.setFaults(faults);
  auto answer = postForm(refreshForm(signIn().refreshToken));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(json::parse(answer->body)["error"], "invalid_grant");
}

TEST_F(FaultsTest, MissingMediaAnswer404AndStayListed) {
  Faults faults;
  faults.missing = MediaSet::of({"3"});
  server.setFaults(faults);
  EXPECT_EQ(get("/files/3", token)->status, 404);
  EXPECT_EQ(get("/files/4", token)->status, 200);
  // The record keeps its download URL, so a client learns of the loss when it asks for the file.
  EXPECT_EQ(listed("3")["download_url"], server.baseUrl() + "/files/3");
}

TEST_F(FaultsTest, Md5SumsWrongUpperCaseOrAbsent) {
  Faults faults;
  faults.md5Wrong = MediaSet::of({"2"});
  faults.md5Upper = MediaSet::of({"3"});
  faults.md5Absent = MediaSet::of({"4"});
  server.setFaults(faults);
  const Account& account = server.account();
  std::string wrong = listed("2")["md5sum"];
  EXPECT_EQ(wrong.size(), 32u);
  EXPECT_NE(wrong, account.md5(1));
  // The wrong sum is still 32 lower-case hex digits, so it passes a check of its form and has to
  // be caught by comparing it with the bytes.
  EXPECT_EQ(wrong.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string upper = account.md5(2);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(listed("3")["md5sum"], upper);
  EXPECT_NE(upper, account.md5(2));
  EXPECT_FALSE(listed("4").contains("md5sum"));
  EXPECT_EQ(listed("5")["md5sum"], account.md5(4));
}

TEST_F(FaultsTest, RateLimitPacesTransfers) {
  const Account& account = server.account();
  // At least 40 KiB at 128 KiB/s takes 0.31 s or more, which leaves a bound of about 0.25 s after
  // the tolerance of 0.06 s: enough to tell a paced transfer from one sent at once.
  auto big =
      std::find_if(account.media().begin(), account.media().end(), [](const Media& m) { return m.size >= 40 * 1024; });
  ASSERT_NE(big, account.media().end());
  const std::size_t index = static_cast<std::size_t>(big - account.media().begin());
  const Media& m = *big;
  Faults faults;
  faults.rateLimit = 128 * 1024;
  server.setFaults(faults);
  auto start = std::chrono::steady_clock::now();
  auto answer = get("/files/" + m.id, token);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(answer->status, 200);
  EXPECT_EQ(md5Hex(answer->body), account.md5(index));
  // The last byte is not due before size / rate seconds.
  EXPECT_GE(took, std::chrono::duration<double>(static_cast<double>(m.size) / (128 * 1024) - 0.06));
}

TEST_F(FaultsTest, TransferIsCutAfterTheGivenBytes) {
  const Account& account = server.account();
  auto big =
      std::find_if(account.media().begin(), account.media().end(), [](const Media& m) { return m.size >= 4096; });
  ASSERT_NE(big, account.media().end());
  const std::size_t index = static_cast<std::size_t>(big - account.media().begin());
  const std::string id = big->id;
  Faults faults;
  faults.cutAfter = 1000;
  faults.cutMedia = MediaSet::of({id});
  server.setFaults(faults);
  std::string received;
  // The bytes are gathered in a callback because a failed result has no response to read a body
  // from. Returning true lets the transfer go on, so the end comes from the server.
  auto answer = http->Get("/files/" + id, bearer(token), [&](const char* data, size_t length) {
    received.append(data, length);
    return true;
  });
  EXPECT_FALSE(answer);  // the connection ends before the announced length
  EXPECT_EQ(received, account.bytes(index).substr(0, 1000));
  // Others are whole, and the server serves on.
  httplib::Client fresh(server.baseUrl());
  const std::size_t otherIndex = index == 0 ? 1 : 0;
  auto other = fresh.Get("/files/" + account.media()[otherIndex].id, bearer(token));
  ASSERT_TRUE(other) << httplib::to_string(other.error());
  EXPECT_EQ(other->body, account.bytes(otherIndex));
}

TEST_F(FaultsTest, DownloadEtagIsSentAndIfRangeDecidesBetweenTheRestAndTheWholeFile) {
  const Account& account = server.account();
  auto big =
      std::find_if(account.media().begin(), account.media().end(), [](const Media& m) { return m.size >= 4096; });
  ASSERT_NE(big, account.media().end());
  const std::size_t index = static_cast<std::size_t>(big - account.media().begin());
  const std::string path = "/files/" + big->id;
  const std::string bytes = account.bytes(index);
  // The tag is the option's text, a dash and the index, in quotes that belong to the value: for
  // media 3, index 2, it is "v1-2".
  const std::string etag = "\"v1-" + std::to_string(index) + "\"";

  // Without the option, no ETag, and an If-Range cannot match.
  auto plain = http->Get(path, bearer(token));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_header("ETag"));
  // With no tag to compare, the Range is dropped and the whole file comes with 200, not a part
  // that might belong to another version.
  auto unmatched =
      http->Get(path, {{"Authorization", "Bearer " + token}, {"Range", "bytes=1000-"}, {"If-Range", etag}});
  ASSERT_TRUE(unmatched);
  EXPECT_EQ(unmatched->status, 200);
  EXPECT_EQ(unmatched->body, bytes);

  Faults faults;
  faults.downloadEtag = "v1";
  server.setFaults(faults);
  server.clearLog();
  struct Case {
    std::string ifRange;  // empty: none sent
    int status;
    std::string body;
  };
  // The rest of the file, 206 from byte 1000 on, is given when If-Range is absent or equals the
  // tag exactly; a mismatch gives the whole file with 200. Joining a part to bytes of another
  // version would corrupt the file.
  const Case cases[] = {
      {"", 206, bytes.substr(1000)},
      {etag, 206, bytes.substr(1000)},
      {"\"v0-" + std::to_string(index) + "\"", 200, bytes},  // another version
      {"W/" + etag, 200, bytes},                             // a weak tag never matches
      {"Tue, 15 Dec 2026 10:00:00 GMT", 200, bytes},         // nor does a date
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ifRange);
    httplib::Headers headers = bearer(token);
    headers.emplace("Range", "bytes=1000-");
    if (!c.ifRange.empty()) headers.emplace("If-Range", c.ifRange);
    auto answer = http->Get(path, headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->get_header_value("ETag"), etag);
    EXPECT_EQ(answer->body, c.body);
  }
  // The log tells what was asked and how much the answer carried.
  auto log = server.requestLog();
  ASSERT_EQ(log.size(), std::size(cases));
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].range, "bytes=1000-");
    EXPECT_EQ(log[i].ifRange, cases[i].ifRange);
    EXPECT_EQ(log[i].status, cases[i].status);
    EXPECT_EQ(log[i].bodyBytes, cases[i].body.size());
  }
  EXPECT_EQ(json::parse(http->Get("/_devserver/faults")->body)["download_etag"], "v1");
  std::string lines = http->Get("/_devserver/log")->body;
  auto line = json::parse(lines.substr(0, lines.find('\n')));
  EXPECT_EQ(line["range"], "bytes=1000-");
  EXPECT_EQ(line["if_range"], "");
  EXPECT_EQ(line["body_bytes"], bytes.size() - 1000);
}

TEST_F(FaultsTest, EndpointAnswersAStatusAfterSkippingSomeRequestsForSomeTimes) {
  // skip lets the first request pass and times spends itself on the second, so the third is
  // answered normally again.
  fault(
      EndpointFault{.endpoint = Endpoint::Media, .action = FaultAction::Status, .status = 503, .skip = 1, .times = 1});
  EXPECT_EQ(page(token, "")->status, 200);
  auto failed = page(token, "");
  EXPECT_EQ(failed->status, 503);
  EXPECT_EQ(json::parse(failed->body), (json{{"error", "injected"}, {"status", 503}}));
  EXPECT_EQ(page(token, "")->status, 200);
  EXPECT_EQ(get("/my/quota", token)->status, 200);

  fault(
      EndpointFault{.endpoint = Endpoint::Token, .action = FaultAction::Status, .status = 500, .skip = 0, .times = {}});
  EXPECT_EQ(postForm(refreshForm(signIn().refreshToken))->status, 500);
  EXPECT_EQ(postForm(refreshForm(signIn().refreshToken))->status, 500);
}

struct MangleCase {
  Endpoint endpoint;
  FaultAction action;
  std::string path;    // "" for the endpoint's usual request
  std::string member;  // member whose type is wrong
};

TEST_F(FaultsTest, BodiesMalformedOfWrongTypesEmptyOrNull) {
  const std::vector<std::pair<Endpoint, std::string>> endpoints = {
      {Endpoint::Quota, "/my/quota"},
      {Endpoint::Media, mediaPath()},
      {Endpoint::Directory, directoryPath("d0")},
      {Endpoint::User, "/my/user?access_token="},
      {Endpoint::Token, "/token"},
  };
  // Asks as the endpoint requires. The token endpoint gets a fresh refresh token each time because
  // one is good for a single use; the user path ends in "access_token=" and has the token
  // appended. The branches must return the same type, since the lambda's return type is deduced.
  auto ask = [&](const std::string& path) {
    if (path == "/token") return postForm(refreshForm(signIn().refreshToken));
    if (path.ends_with("access_token=")) return http->Get(path + signIn().accessToken);
    return get(path, token);
  };
  for (const auto& [endpoint, path] : endpoints) {
    SCOPED_TRACE(std::string(endpointName(endpoint)));
    fault(
        EndpointFault{.endpoint = endpoint, .action = FaultAction::MalformedJson, .status = 0, .skip = 0, .times = {}});
    auto malformed = ask(path);
    ASSERT_EQ(malformed->status, 200);
    EXPECT_FALSE(malformed->body.empty());
    // Parsing with exceptions off gives a discarded value for bad JSON instead of throwing. The
    // check for a non-empty body keeps this case apart from EmptyBody.
    EXPECT_TRUE(json::parse(malformed->body, nullptr, false).is_discarded()) << malformed->body;

    fault(EndpointFault{.endpoint = endpoint, .action = FaultAction::WrongTypes, .status = 0, .skip = 0, .times = {}});
    auto wrong = ask(path);
    ASSERT_EQ(wrong->status, 200);
    json body = json::parse(wrong->body);
    // One member stands for each endpoint: what is a number turns into a string, and what is a
    // string into a number. The default case is the token endpoint, the last of the list.
    switch (endpoint) {
      case Endpoint::Quota:
        EXPECT_TRUE(body["bytes_used"].is_string());
        break;
      case Endpoint::Media:
        EXPECT_TRUE(body[0]["size"].is_string());
        break;
      case Endpoint::Directory:
        EXPECT_TRUE(body["name"].is_number());
        break;
      case Endpoint::User:
        EXPECT_TRUE(body["id"].is_number());
        break;
      default:
        EXPECT_TRUE(body["access_token"].is_number());
        break;
    }

    fault(EndpointFault{.endpoint = endpoint, .action = FaultAction::EmptyBody, .status = 0, .skip = 0, .times = {}});
    auto empty = ask(path);
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(empty->body, "");

    fault(EndpointFault{.endpoint = endpoint, .action = FaultAction::NullBody, .status = 0, .skip = 0, .times = {}});
    // null is valid JSON, so a parser accepts it: a client has to check that it got an object or a
    // list.
    EXPECT_EQ(ask(path)->body, "null");
  }
}

TEST_F(FaultsTest, CountWithoutOrWithAnUnreadableTotal) {
  // HEAD has no body to mangle, so the actions act on X-Total: a number followed by text, a number
  // that is not written as a plain whole one, and no header. An empty string here stands for the
  // absent header.
  const std::vector<std::pair<FaultAction, std::string>> cases = {
      {FaultAction::MalformedJson, "40 files"}, {FaultAction::WrongTypes, "1.5e3"}, {FaultAction::NoTotal, ""}};
  for (const auto& [action, total] : cases) {
    fault(EndpointFault{.endpoint = Endpoint::Count, .action = action, .status = 0, .skip = 0, .times = {}});
    auto answer = http->Head(mediaPath(), bearer(token));
    ASSERT_EQ(answer->status, 200);
    EXPECT_EQ(answer->has_header("X-Total"), !total.empty());
    EXPECT_EQ(answer->get_header_value("X-Total"), total);
  }
}

TEST_F(FaultsTest, PagesWithoutEndMarker) {
  fault(EndpointFault{
      .endpoint = Endpoint::Media, .action = FaultAction::NoEndMarker, .status = 0, .skip = 0, .times = {}});
  auto answer = page(token, "");
  EXPECT_EQ(json::parse(answer->body).size(), 6u);
  EXPECT_FALSE(answer->has_header("X-End-Marker"));
}

TEST_F(FaultsTest, ListingPageAnsweredEmptyForItsFirstRequests) {
  // Page 2 (media 7 to 12 of 40) ends the listing twice, then is whole again;
  // the first page is never touched.
  auto parsed = parseFaults(R"({"empty_page": 2, "empty_page_times": 2})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(json::parse(faultsToJson(*parsed))["empty_page"], 2);
  EXPECT_EQ(json::parse(faultsToJson(*parsed))["empty_page_times"], 2);
  server.setFaults(*parsed);
  // Lists as a client does, taking the first empty page for the end. EXPECT and not ASSERT,
  // because ASSERT returns without a value and cannot be used in a lambda that returns one.
  auto countListed = [&] {
    size_t count = 0;
    std::string marker;
    for (;;) {
      auto answer = page(token, marker);
      EXPECT_EQ(answer->status, 200);
      size_t items = json::parse(answer->body).size();
      if (items == 0) return count;
      count += items;
      marker = answer->get_header_value("X-End-Marker");
    }
  };
  // Page 1 gives 6, then page 2 comes empty and ends the listing. That uses up one of the two
  // times; the second listing uses the other, and the third reaches all 40.
  EXPECT_EQ(countListed(), 6u);
  EXPECT_EQ(countListed(), 6u);
  EXPECT_EQ(countListed(), 40u);

  Faults lasting;
  lasting.emptyPage = 3;
  server.setFaults(lasting);
  EXPECT_EQ(countListed(), 12u);
  EXPECT_EQ(countListed(), 12u);
}

TEST_F(FaultsTest, DirectoryCycle) {
  Faults faults;
  // Media 5 is moved into cycle-a, whose parent is cycle-b, whose parent is cycle-a. No parent_id
  // on the way is empty, so a walk that waits for the top would not end. cycle-a is gone once the
  // fault is cleared.
  faults.directoryCycle = MediaSet::of({"5"});
  server.setFaults(faults);
  EXPECT_EQ(listed("5")["directory_id"], "cycle-a");
  EXPECT_EQ(json::parse(get(directoryPath("cycle-a"), token)->body),
            (json{{"id", "cycle-a"}, {"name", "loop a"}, {"parent_id", "cycle-b"}}));
  EXPECT_EQ(json::parse(get(directoryPath("cycle-b"), token)->body)["parent_id"], "cycle-a");
  server.setFaults({});
  EXPECT_EQ(get(directoryPath("cycle-a"), token)->status, 404);
}

TEST_F(FaultsTest, UnlistedMediaAreLeftOutOfTheListingAndTheCount) {
  const auto& media = server.account().media();
  // The whole second page of six, and one more: no page of the listing
  // comes out empty before its end.
  std::set<std::string> hidden;
  for (size_t i = 6; i < 13; ++i) hidden.insert(media[i].id);
  Faults faults;
  // Indexes 6 to 12, ids 7 to 13, are hidden before the pages are cut: 33 media are left and fill
  // five pages of 6 and one of 3. Were the pages cut first, page 2 would be empty and read as the
  // end of the listing.
  faults.unlisted = MediaSet{.all = false, .ids = hidden};
  server.setFaults(faults);
  auto count = http->Head(mediaPath(), bearer(token));
  ASSERT_EQ(count->status, 200);
  EXPECT_EQ(count->get_header_value("X-Total"), std::to_string(media.size() - hidden.size()));
  std::vector<std::string> ids;
  std::vector<size_t> pageSizes;
  std::string marker;
  for (;;) {
    auto answer = page(token, marker);
    ASSERT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("X-Total"), std::to_string(media.size() - hidden.size()));
    json items = json::parse(answer->body);
    if (items.empty()) break;
    pageSizes.push_back(items.size());
    for (const json& item : items) ids.push_back(item["id"]);
    marker = answer->get_header_value("X-End-Marker");
  }
  std::vector<std::string> expected;
  for (const auto& m : media)
    if (!hidden.contains(m.id)) expected.push_back(m.id);
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(pageSizes, (std::vector<size_t>{6, 6, 6, 6, 6, 3}));
  // Uploaded at last: listed and counted again.
  server.setFaults({});
  EXPECT_EQ(http->Head(mediaPath(), bearer(token))->get_header_value("X-Total"), std::to_string(media.size()));
  EXPECT_EQ(listed(media[6].id)["id"], media[6].id);
}

TEST_F(FaultsTest, MediaRemovedWhileListingShiftTheLaterPagesAndOneLiveMediaIsMissed) {
  // A copy, not a reference: the server takes media out of its account while it lists them, and
  // the indexes used below are those from before that.
  const std::vector<Media> before = server.account().media();  // 40 media, pages of 6
  auto parsed = parseFaults(R"({"removed_while_listing": [")" + before[1].id + R"(", ")" + before[2].id + R"("]})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(json::parse(faultsToJson(*parsed))["removed_while_listing"], (json::array({before[1].id, before[2].id})));
  // Markers are positions. The first page answers indexes 0 to 5, then index 1 is removed and the
  // rest move down by one, so position 6 now holds the old index 7 and the old index 6 is not
  // sent. That makes 6 + 33 = 39 media, the removed one among them.
  server.setFaults(*parsed);
  auto listAll = [&] {
    std::vector<std::string> ids;
    std::string marker;
    for (;;) {
      auto answer = page(token, marker);
      EXPECT_EQ(answer->status, 200);
      json items = json::parse(answer->body);
      if (items.empty()) return ids;
      for (const json& item : items) ids.push_back(item["id"]);
      marker = answer->get_header_value("X-End-Marker");
    }
  };
  // The first listing holds the media it removed, and misses media 6, which
  // the shift moved onto the page already answered.
  auto first = listAll();
  EXPECT_EQ(first.size(), 39u);
  EXPECT_EQ(std::ranges::count(first, before[1].id), 1);
  EXPECT_EQ(std::ranges::count(first, before[6].id), 0);
  EXPECT_EQ(server.account().media().size(), 39u);
  // The second removes the next; the third, with none left, is whole.
  EXPECT_EQ(listAll().size(), 38u);
  EXPECT_EQ(server.account().media().size(), 38u);
  auto third = listAll();
  EXPECT_EQ(third.size(), 38u);
  EXPECT_EQ(std::ranges::count(third, before[6].id), 1);
}

TEST_F(FaultsTest, DownloadRedirectsToAnotherHostThatNeedsNoToken) {
  Faults faults;
  faults.downloadRedirect = true;
  server.setFaults(faults);
  auto redirect = get("/files/2", token);
  ASSERT_EQ(redirect->status, 302);
  const std::string location = redirect->get_header_value("Location");
  // Another host name, though the port is the same, so a client must treat it as a foreign host
  // and keep its token to itself. The request that follows carries no Authorization header: the
  // sig in the query admits it.
  const std::string cdn = "http://localhost:" + std::to_string(server.port()) + "/cdn/2?sig=";
  ASSERT_TRUE(location.starts_with(cdn)) << location;
  auto bytes = http->Get(pathOf(location));
  ASSERT_EQ(bytes->status, 200);
  EXPECT_EQ(bytes->body, server.account().bytes(1));
  EXPECT_EQ(http->Get("/cdn/2?sig=1")->status, 403);
  EXPECT_EQ(http->Get("/cdn/3?" + location.substr(location.find("sig=")))->status, 403);
  auto log = server.requestLog();
  ASSERT_GE(log.size(), 3u);
  // The last three entries are the good CDN request and the two refused ones, so size - 3 is the
  // good one.
  EXPECT_EQ(log[log.size() - 3].endpoint, Endpoint::Cdn);
  EXPECT_EQ(log[log.size() - 3].authorization, "");
}

TEST_F(FaultsTest, RawAnswersLeaveAsTheyStandThenTheConnectionCloses) {
  // Two lengths that disagree, a body that is not UTF-8 and longer than
  // either: bytes no HTTP library would send.
  const std::string raw =
      "HTTP/1.1 203 \xFF\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\n\xFF\xFE"
      "abcdef";
  // JSON text must be UTF-8 and cannot carry the byte \xFF, so the answer is given in base64; the
  // JSON written back must hold it without loss too.
  auto faults = parseFaults(R"({"endpoints": [{"endpoint": "directory", "action": "raw", "times": 1,
      "raw_base64": "SFRUUC8xLjEgMjAzIP8NCkNvbnRlbnQtTGVuZ3RoOiAzDQpDb250ZW50LUxlbmd0aDogNQ0KDQr//mFiY2RlZg=="}]})");
  ASSERT_TRUE(faults.has_value()) << faults.error();
  ASSERT_EQ(faults->endpoints.size(), 1u);
  EXPECT_EQ(faults->endpoints[0].raw, raw);
  EXPECT_EQ(parseFaults(faultsToJson(*faults))->endpoints[0].raw, raw);
  server.setFaults(*faults);

  // Written by hand and sent through a plain exchange, since an HTTP client would try to interpret
  // the two lengths instead of handing over the bytes.
  const std::string request =
      "GET " + directoryPath("d0") + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  // Read to the end without closing our side first: the server closes.
  EXPECT_EQ(exchange(server.port(), request, /*half_close=*/false), raw);
  EXPECT_EQ(server.requestLog().back().status, 203);
  // Once the fault has struck, the answers are the service's own again.
  EXPECT_EQ(get(directoryPath("d0"), token)->status, 200);

  // Inside the raw string literal \r\n are JSON escapes, turned into control characters by the
  // JSON parser; in the expected text below they are C++ escapes.
  auto text =
      parseFaults(R"({"endpoints": [{"endpoint": "token", "action": "raw", "raw": "HTTP/1.1 500 X\r\n\r\n"}]})");
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(text->endpoints[0].raw, "HTTP/1.1 500 X\r\n\r\n");

  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"endpoints": [{"endpoint": "media", "action": "raw"}]})",
       "faults.endpoints[]: action \"raw\" needs \"raw\" or \"raw_base64\""},
      {R"({"endpoints": [{"endpoint": "media", "action": "raw", "raw_base64": "a*b="}]})",
       "faults.endpoints[].raw_base64: not base64"},
  };
  for (const auto& [json, message] : bad) EXPECT_EQ(parseFaults(json).error(), message) << json;
}

TEST_F(FaultsTest, FaultsAsJsonInProcessAndOverHttp) {
  auto parsed = parseFaults(R"({"missing": ["2"], "md5_upper": "*", "token_max_uses": 3,
      "endpoints": [{"endpoint": "media", "action": "no_end_marker", "skip": 1, "times": 2},
                    {"endpoint": "download", "status": 503}]})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->missing.ids, std::set<std::string>{"2"});
  EXPECT_TRUE(parsed->md5Upper.all);
  EXPECT_EQ(parsed->tokenMaxUses, 3u);
  ASSERT_EQ(parsed->endpoints.size(), 2u);
  EXPECT_EQ(parsed->endpoints[0].action, FaultAction::NoEndMarker);
  EXPECT_EQ(parsed->endpoints[0].times, 2u);
  EXPECT_EQ(parsed->endpoints[1].status, 503);
  EXPECT_EQ(parseFaults(faultsToJson(*parsed))->endpoints[1].status, 503);

  // Unknown names are errors, so a misspelt fault cannot pass for a run without one. Messages
  // about a member begin with its path, with [] standing for a list element.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"mising": []})", "faults: unknown member \"mising\""},
      {R"({"missing": 3})", "faults.missing: expected \"*\" or a list of media ids"},
      {R"({"token_max_uses": -1})", "faults.token_max_uses: expected a whole number >= 0"},
      {R"({"endpoints": [{"endpoint": "medias"}]})", "faults.endpoints[].endpoint: unknown endpoint \"medias\""},
      {R"({"endpoints": [{"endpoint": "media", "action": "explode"}]})",
       "faults.endpoints[].action: unknown action \"explode\""},
      {R"({"endpoints": [{"endpoint": "media", "status": 99}]})", "faults.endpoints[].status: not an HTTP status"},
      {"[1]", "expected a JSON object"},
      {"{", "not valid JSON"},
  };
  for (const auto& [text, message] : bad) EXPECT_EQ(parseFaults(text).error(), message) << text;

  // Over HTTP, as a test of the program would set them.
  auto set = http->Post("/_devserver/faults", R"({"missing": "*"})", "application/json");
  ASSERT_EQ(set->status, 204);
  EXPECT_EQ(get("/files/1", token)->status, 404);
  EXPECT_TRUE(server.faults().missing.all);
  EXPECT_EQ(json::parse(http->Get("/_devserver/faults")->body)["missing"], "*");
  auto refused = http->Post("/_devserver/faults", R"({"missing": 1})", "application/json");
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(json::parse(refused->body)["error"], "faults.missing: expected \"*\" or a list of media ids");
}

}  // namespace
}  // namespace pixmora::devserver::testing
