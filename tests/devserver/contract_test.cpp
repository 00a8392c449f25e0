// The stand-in service walked through its contract as the program uses it:
// sign in, refresh, count, list every page, resolve directories, download and
// verify every file; then the answers it gives to wrong requests.
#include <map>
#include <set>

#include "support.h"

namespace pixmora::devserver::testing {
namespace {

using ContractTest = ServiceTest;

// Each step feeds the next: the code buys the first tokens, their refresh token buys the second
// pair, and the rest runs on the renewed access token. The fixture's account has 40 media in pages
// of 6, which gives the counts checked here. A request added in between can change the log counts
// at the end.
TEST_F(ContractTest, ScriptedWalkSignsInListsResolvesAndDownloadsEverything) {
  // Authorisation page: 302 back to the loopback listener with a code and the state.
  const std::string state = "6f1c2d3e-4a5b-4c6d-8e7f-901234567890";
  auto authorised = http->Get(
      "/?client_id=hpmhjhtomlulam7&redirect_uri=http%3A%2F%2F127.0.0.1%3A6684"
      "&response_type=code&scope=user+images&state=" +
      state);
  ASSERT_TRUE(authorised);
  ASSERT_EQ(authorised->status, 302);
  const std::string location = authorised->get_header_value("Location");
  EXPECT_TRUE(location.starts_with("http://127.0.0.1:6684?code=")) << location;
  EXPECT_EQ(queryValue(location, "state"), state);
  const std::string code = queryValue(location, "code").value_or("");
  ASSERT_FALSE(code.empty());

  // Code exchange, in the form the program sends it.
  auto exchanged = postForm(std::string("client_id=hpmhjhtomlulam7&client_secret=") + kSecret + "&code=" + code +
                            "&grant_type=authorization_code&state=" + state);
  ASSERT_TRUE(exchanged);
  ASSERT_EQ(exchanged->status, 200) << exchanged->body;
  json tokens = json::parse(exchanged->body);
  // Checked with ASSERT because get<std::string>() below throws on another type. Indexing a
  // non-const json with a missing key adds a null, so an absent token fails here too.
  ASSERT_TRUE(tokens["access_token"].is_string());
  ASSERT_TRUE(tokens["refresh_token"].is_string());

  auto user = http->Get("/my/user?access_token=" + tokens["access_token"].get<std::string>());
  ASSERT_TRUE(user);
  ASSERT_EQ(user->status, 200);
  EXPECT_EQ(json::parse(user->body), (json{{"id", server.userId()}, {"email", server.email()}}));

  // Refresh: new tokens; the used refresh token is refused from then on.
  auto refreshed = postForm(refreshForm(tokens["refresh_token"]));
  ASSERT_TRUE(refreshed);
  ASSERT_EQ(refreshed->status, 200);
  json renewed = json::parse(refreshed->body);
  EXPECT_NE(renewed["access_token"], tokens["access_token"]);
  EXPECT_NE(renewed["refresh_token"], tokens["refresh_token"]);
  // A refresh token works once. The refused second try is logged as well, which is why three token
  // requests are expected at the end.
  auto again = postForm(refreshForm(tokens["refresh_token"]));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(json::parse(again->body)["error"], "invalid_grant");
  const std::string token = renewed["access_token"];

  const Account& account = server.account();
  // HEAD on the listing path is booked as a count and not as a listing request: it is absent from
  // the 8 media requests checked below.
  auto count = http->Head(mediaPath(), bearer(token));
  ASSERT_TRUE(count);
  ASSERT_EQ(count->status, 200);
  EXPECT_EQ(count->get_header_value("X-Total"), "40");
  auto quota = get("/my/quota", token);
  ASSERT_TRUE(quota);
  EXPECT_EQ(json::parse(quota->body)["bytes_used"], account.totalBytes());

  // Every page, each with its marker, until the empty one.
  std::vector<json> listed;
  std::string marker;
  int pages = 0;
  // An empty marker asks for the first page. The loop ends at an empty page, not at a short one:
  // 40 media make six pages of 6 and one of 4, then the empty eighth answer, which must carry an
  // X-End-Marker too.
  for (;;) {
    auto answer = page(token, marker);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    json items = json::parse(answer->body);
    ASSERT_TRUE(items.is_array());
    ASSERT_TRUE(answer->has_header("X-End-Marker"));
    if (items.empty()) break;
    ++pages;
    ASSERT_LE(items.size(), 6u);
    for (json& item : items) listed.push_back(std::move(item));
    marker = answer->get_header_value("X-End-Marker");
    // Stops the test if the marker does not advance, where the loop would otherwise go on forever.
    ASSERT_LE(pages, 7);
  }
  EXPECT_EQ(pages, 7);
  ASSERT_EQ(listed.size(), account.media().size());

  std::set<std::string> directoryIds;
  // The listing must come in the order of account.media(), so one index serves both, and md5(i) as
  // well. The size check above keeps that index in range.
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const Media& m = account.media()[i];
    const json& item = listed[i];
    EXPECT_EQ(item["id"], m.id);
    EXPECT_EQ(item["directory_id"], m.directoryId);
    EXPECT_EQ(item["filename"], m.filename);
    EXPECT_EQ(item["size"], m.size);
    EXPECT_EQ(item["md5sum"], account.md5(i));
    EXPECT_EQ(item["download_url"], server.downloadUrl(m));
    if (m.video) {
      EXPECT_TRUE(item["video"]["transcode"]["playback_url"].is_string());
    } else {
      // item is a const json, where operator[] with a missing key is undefined behaviour, so
      // contains() has to come first.
      EXPECT_TRUE(!item.contains("video") || item["video"].is_null());
    }
    directoryIds.insert(m.directoryId);

    auto bytes = get(pathOf(item["download_url"]), token);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->status, 200);
    EXPECT_EQ(bytes->body.size(), m.size);
    EXPECT_EQ(md5Hex(bytes->body), item["md5sum"].get<std::string>()) << m.filename;
  }

  // Each directory's chain of parents up to the top, "root".
  for (const std::string& id : directoryIds) {
    std::vector<std::string> names;
    std::string current = id;
    // Walks from the directory upwards, so each name goes in at the front and the result reads
    // from the top down. An empty parent_id ends the chain; the limit of 10 names ends the loop
    // should the parents form a cycle.
    while (!current.empty() && names.size() < 10) {
      auto answer = get(directoryPath(current), token);
      ASSERT_TRUE(answer);
      ASSERT_EQ(answer->status, 200) << current;
      json d = json::parse(answer->body);
      EXPECT_EQ(d["id"], current);
      names.insert(names.begin(), d["name"].get<std::string>());
      current = d["parent_id"];
    }
    EXPECT_EQ(names, account.directoryNames(id));
    EXPECT_EQ(names.front(), "root");
  }

  // The hard names are there: two files of one name in one directory among them.
  std::multimap<std::string, std::string> byName;
  for (const Media& m : account.media()) byName.emplace(m.filename, m.directoryId);
  // One string is split before c and d because a hex escape takes in every hex digit that follows
  // it. Each of these names must occur once in the account, so the downloads above have covered
  // it.
  for (const char* name : {"with space.jpg", "plus+sign.jpg", "slash/in name.jpg", ".", "..",
                           "\xC3\xBCn\xC3\xAF"
                           "c\xC3\xB8"
                           "d\xC3\xA9 \xE5\x86\x99\xE7\x9C\x9F.jpg",
                           "Фото 🎉.jpg", "tab\there.jpg", "x.jpg+partial"})
    EXPECT_EQ(byName.count(name), 1u) << name;
  auto twins = byName.equal_range("same name.jpg");
  // Exactly two are required before std::next is dereferenced. Their directory must be the same,
  // for equal names in different directories would not clash.
  ASSERT_EQ(std::distance(twins.first, twins.second), 2);
  EXPECT_EQ(twins.first->second, std::next(twins.first)->second);

  // The log: the two token requests, in order, with the secret hidden.
  std::vector<LoggedRequest> tokenRequests;
  for (const LoggedRequest& r : server.requestLog())
    if (r.endpoint == Endpoint::Token) tokenRequests.push_back(r);
  // The code exchange, the accepted refresh and the refused one, in that order.
  ASSERT_EQ(tokenRequests.size(), 3u);
  EXPECT_EQ(server.countRequests(Endpoint::Token), 3u);
  EXPECT_EQ(tokenRequests[0].form,
            (std::vector<std::pair<std::string, std::string>>{{"client_id", "hpmhjhtomlulam7"},
                                                              {"client_secret", "***"},
                                                              {"code", code},
                                                              {"grant_type", "authorization_code"},
                                                              {"state", state}}));
  EXPECT_EQ(tokenRequests[1].status, 200);
  EXPECT_EQ(tokenRequests[2].status, 400);
  // Seven pages with media and the empty one that ends the listing; the downloads are one for each
  // of the 40 media.
  EXPECT_EQ(server.countRequests(Endpoint::Media), 8u);
  EXPECT_EQ(server.countRequests(Endpoint::Download), 40u);
}

// One authorization request and its expected answer. An empty location goes with a 400: a request
// that fails the client or redirect check is not sent back anywhere.
struct AuthorizeCase {
  std::string query;
  int status;
  std::string location;  // expected Location, "code" standing for any fresh code
};

TEST_F(ContractTest, AuthorizationPageChecksClientRedirectAndResponseType) {
  const std::string good = "client_id=hpmhjhtomlulam7&response_type=code&scope=user+images&state=s%20t%26";
  // The redirect address is compared strictly: port 8080, another host or scheme, or even a
  // trailing slash gives 400. A wrong response_type with a good client and address does go back to
  // the listener, as an error. The state s%20t%26 means "s t&" and returns re-encoded as s+t%26.
  const std::vector<AuthorizeCase> cases = {
      {good + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5431", 302, "http://127.0.0.1:5431?code=CODE&state=s+t%26"},
      {good + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A6592", 302, "http://127.0.0.1:6592?code=CODE&state=s+t%26"},
      {good + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080", 400, ""},
      {good + "&redirect_uri=http%3A%2F%2Flocalhost%3A5431", 400, ""},
      {good + "&redirect_uri=https%3A%2F%2F127.0.0.1%3A5431", 400, ""},
      {good + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5431%2F", 400, ""},
      {good + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5431%2Fcallback", 400, ""},
      {good, 400, ""},
      {"client_id=someone&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A5431", 400, ""},
      {"client_id=hpmhjhtomlulam7&response_type=token&state=x&redirect_uri=http%3A%2F%2F127.0.0.1%3A5431", 302,
       "http://127.0.0.1:5431?error=unsupported_response_type&state=x"},
  };
  for (const AuthorizeCase& c : cases) {
    auto answer = http->Get("/?" + c.query);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << c.query;
    // locationOf is given the path and asks anew, so its code is not the one in answer. The code
    // is fresh each time and is replaced by CODE to compare the rest of the URL.
    std::string location = locationOf("/?" + c.query);
    if (auto code = queryValue(location, "code")) {
      EXPECT_EQ(code->size(), 32u);
      location.replace(location.find(*code), code->size(), "CODE");
    }
    EXPECT_EQ(location, c.location) << c.query;
  }

  // A user who refuses: the error and the state, no code.
  Faults faults;
  faults.denyAuthorization = true;
  server.setFaults(faults);
  auto denied = http->Get("/?" + good + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5729");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 302);
  EXPECT_EQ(locationOf("/?" + good + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5729"),
            "http://127.0.0.1:5729?error=access_denied&state=s+t%26");

  auto logout = http->Get("/logout?redirect_uri=http%3A%2F%2F127.0.0.1%3A5823");
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->status, 302);
  EXPECT_EQ(logout->get_header_value("Location"), "http://127.0.0.1:5823");
  auto badLogout = http->Get("/logout?redirect_uri=http%3A%2F%2Fevil.example%2F");
  ASSERT_TRUE(badLogout);
  EXPECT_EQ(badLogout->status, 400);
}

struct TokenCase {
  std::string name;
  std::string body;
  std::string contentType;
  int status;
  std::string error;
};

TEST_F(ContractTest, TokenEndpointRefusesBadClientsCodesAndGrants) {
  auto codeFor = [&](const std::string& state) {
    auto answer = http->Get(
        "/?client_id=hpmhjhtomlulam7&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A5431"
        "&state=" +
        state);
    return queryValue(answer->get_header_value("Location"), "code").value_or("");
  };
  const std::string client = std::string("client_id=hpmhjhtomlulam7&client_secret=") + kSecret;
  // Spent before the table runs, so that the row "code used before" meets a code that was good
  // once.
  const std::string used = codeFor("s1");
  ASSERT_EQ(postForm(client + "&code=" + used + "&grant_type=authorization_code&state=s1")->status, 200);
  // Used by two rows whose order matters: the wrong state s3 spends the code, after which even the
  // right state s2 is refused.
  const std::string mismatched = codeFor("s2");

  // The calls to codeFor run while the table is built, so the wrong-secret row has a fresh code
  // and fails by its secret alone. Bad client credentials answer 401, the other refusals 400.
  const std::vector<TokenCase> cases = {
      {"wrong secret",
       "client_id=hpmhjhtomlulam7&client_secret=nope&code=" + codeFor("s") + "&grant_type=authorization_code&state=s",
       kForm, 401, "invalid_client"},
      {"no client id", std::string("client_secret=") + kSecret + "&grant_type=refresh_token", kForm, 401,
       "invalid_client"},
      {"code used before", client + "&code=" + used + "&grant_type=authorization_code&state=s1", kForm, 400,
       "invalid_grant"},
      {"unknown code", client + "&code=feedface&grant_type=authorization_code&state=s", kForm, 400, "invalid_grant"},
      {"other state", client + "&code=" + mismatched + "&grant_type=authorization_code&state=s3", kForm, 400,
       "invalid_grant"},
      {"code spent by the wrong state", client + "&code=" + mismatched + "&grant_type=authorization_code&state=s2",
       kForm, 400, "invalid_grant"},
      {"empty code", client + "&code=&grant_type=authorization_code&state=", kForm, 400, "invalid_grant"},
      {"unknown refresh token", client + "&grant_type=refresh_token&refresh_token=abc", kForm, 400, "invalid_grant"},
      {"other grant", client + "&grant_type=password", kForm, 400, "unsupported_grant_type"},
      {"no grant", client, kForm, 400, "invalid_request"},
      {"not a form", R"({"grant_type":"refresh_token"})", "application/json", 400, "invalid_request"},
  };
  for (const TokenCase& c : cases) {
    // Posted directly and not through postForm, because the last row needs a content type other
    // than a form's.
    auto answer = http->Post("/token", c.body, c.contentType);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(json::parse(answer->body)["error"], c.error) << c.name;
  }
  auto getToken = http->Get("/token");
  ASSERT_TRUE(getToken);
  EXPECT_EQ(getToken->status, 405);
  EXPECT_EQ(getToken->get_header_value("Allow"), "POST");

  Tokens tokens = signIn();
  server.revokeRefreshTokens();
  EXPECT_EQ(postForm(refreshForm(tokens.refreshToken))->status, 400);
}

TEST_F(ContractTest, ApiRefusesMissingTokensOtherUsersAndUnknownThings) {
  Tokens tokens = signIn();
  const std::string& t = tokens.accessToken;
  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
  };
  // The scheme name is matched without regard to case, so "bearer" passes, while a good token
  // under Basic does not. Another user's listing or directory is 404, not 401. The marker
  // n%26999%3D%2B reads n&999=+: the right form, but a position beyond the 40 media.
  const std::vector<Case> cases = {
      {"/my/quota", {}, 401},
      {"/my/quota", {{"Authorization", "Bearer wrong"}}, 401},
      {"/my/quota", {{"Authorization", "Basic " + t}}, 401},
      {"/my/quota", {{"Authorization", "bearer " + t}}, 200},
      {"/my/user", {}, 401},
      {"/my/user?access_token=wrong", {}, 401},
      {mediaPath(), {}, 401},
      {"/media;user=1234", bearer(t), 404},
      {"/directories/1234/d0", bearer(t), 404},
      {directoryPath("d0"), bearer(t), 200},
      {directoryPath("nope"), bearer(t), 404},
      {"/files/9999", bearer(t), 404},
      {"/files/1", {}, 401},
      {mediaPath() + "?after_marker=bogus", bearer(t), 400},
      {mediaPath() + "?after_marker=n%26999%3D%2B", bearer(t), 400},
      {"/nowhere", bearer(t), 404},
      {"/my", bearer(t), 404},
  };
  for (const Case& c : cases) {
    auto answer = http->Get(c.path, c.headers);
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(answer->status, c.status) << c.path;
    if (answer->status == 401) {
      EXPECT_EQ(json::parse(answer->body)["error"], "invalid_token") << c.path;
    }
  }
  auto post = http->Post("/my/quota", bearer(t), "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);

  // A marker as the service wrote it, and percent-encoded, both work.
  auto first = page(t, "");
  const std::string marker = first->get_header_value("X-End-Marker");
  // The marker holds the position after six media, among characters that have a meaning in a
  // query: an unescaped & or = splits it and + reads as a space. The page after it starts with
  // media 7.
  EXPECT_EQ(marker, "n&6=+");
  EXPECT_EQ(page(t, marker)->status, 200);
  EXPECT_EQ(page(t, formEscape(marker))->status, 200);
  EXPECT_EQ(json::parse(page(t, marker)->body)[0]["id"], "7");

  server.expireAccessTokens();
  EXPECT_EQ(get("/my/quota", t)->status, 401);
  EXPECT_EQ(http->Get("/my/user?access_token=" + t)->status, 401);
}

}  // namespace
}  // namespace pixmora::devserver::testing
