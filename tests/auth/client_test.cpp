/*
 * Runs the authenticated HTTP client against a development server and judges it mainly by that
 * server's request log. Most tests sign in through the fixture, give the server faults or expire
 * its tokens, send a request, and then compare the answer with the paths, bearer tokens and
 * statuses the service saw. Order matters: a fault or an expiry has to be in place before the
 * request that is to meet it. The last test builds its own server, store, manager and client,
 * because its handler must hold two 401 answers back until both requests have arrived.
 */
#include "auth/client.h"

#include <gtest/gtest.h>

#include <future>

#include "auth/token_transport.h"
#include "auth_fixture.h"

namespace pixmora {
namespace {

using devserver::Endpoint;
using devserver::EndpointFault;
using devserver::FaultAction;
using testing::ServiceTest;

class StringSink : public BodySink {
 public:
  // Reports success every time, so a transfer that ends early in these tests ended for another
  // reason than the sink.
  Result<void> write(std::span<const std::byte> data) override {
    std::lock_guard lock(mutex);
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    // The callback gets the total collected so far, not the size of this piece: writes of 10 and
    // then 5 bytes pass 10 and 15. It must not lock the mutex again, which is already held here
    // and is not recursive.
    if (onWrite) onWrite(bytes.size());
    return {};
  }
  std::mutex mutex;
  std::string bytes;                    // guarded by mutex
  std::function<void(size_t)> onWrite;  // called with mutex held
};

class ClientTest : public ServiceTest {
 protected:
  // A ":userid" in the path is passed on as it stands; putting the real id in its place is the
  // client's work.
  std::string api(const std::string& path) { return service.apiUrl() + path; }
  Context ctx = Context::background();
};

TEST_F(ClientTest, PutsTheUserIdWhereverTheUrlSaysAndSendsTheBearerToken) {
  signIn();
  // The first star unwraps the result, the second the optional record inside it. Both must hold a
  // value, which the sign-in before provides.
  Credentials credentials = **manager->GetCredentials();
  // The placeholder stands once as a whole segment and once behind a letter, so replacing only the
  // first one, or only whole segments, would fail. The log must hold two entries, which relies on
  // signIn leaving none of its own there.
  auto twice = client->Get(ctx, api("/directories/:userid/x:userid"));
  ASSERT_TRUE(twice.has_value()) << twice.error().message();
  auto plain = client->Get(ctx, api("/my/quota"));
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->status, 200);

  auto log = service.requestLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/directories/4815162342/x4815162342");
  EXPECT_EQ(log[1].path, "/my/quota");
  for (const auto& entry : log) EXPECT_EQ(entry.authorization, "Bearer " + credentials.AccessToken);
}

TEST_F(ClientTest, NobodySignedInOrCredentialsNotValidSendNothing) {
  auto nobody = client->Get(ctx, api("/my/quota"));
  ASSERT_FALSE(nobody.has_value());
  EXPECT_TRUE(nobody.error().same(ErrInvalidAuth));

  ASSERT_TRUE(db->SetCredentials(Credentials{.AccessToken = "a", .UserID = "u", .Valid = false}).has_value());
  // A second manager is made after the record was stored, so the test does not depend on whether
  // the fixture's manager notices a record written without it.
  AuthManager refusedManager(*db, http, settings, *logger);
  Client refused(http, refusedManager);
  auto head = refused.Head(ctx, api("/media;user=:userid"));
  ASSERT_FALSE(head.has_value());
  EXPECT_TRUE(head.error().same(ErrInvalidAuth));
  EXPECT_TRUE(service.requestLog().empty());
}

TEST_F(ClientTest, TheTokenNeverTravelsInTheClearBeyondThisMachine) {
  signIn();
  for (const std::string url : {"http://example.com/my/quota", "http://10.0.0.1:8080/media"}) {
    auto response = client->Get(ctx, url);
    ASSERT_FALSE(response.has_value());
    // The host begins at index 7, behind the scheme, and ends before a port or a path. In the
    // first address the next slash is at 18, which gives 18 - 7 = 11 characters.
    std::string host = url.substr(7, url.find_first_of(":/", 7) - 7);
    EXPECT_EQ(response.error().message(), "refusing to send the access token over plain HTTP to " + host);
  }
  // These call the check directly, so nothing has to listen at the addresses. Plain HTTP passes
  // for this machine, by name or by loopback address.
  EXPECT_TRUE(checkTokenTransport("https://api.pixmora.com/my/quota").has_value());
  EXPECT_TRUE(checkTokenTransport("http://localhost:8080/x").has_value());
  EXPECT_TRUE(checkTokenTransport("http://127.0.0.1:8080/x").has_value());
}

TEST_F(ClientTest, A401LeadsToOneRefreshAndARepeatWithTheNewToken) {
  signIn();
  std::string old = (*manager->GetCredentials())->AccessToken;
  // The tokens run out at the service alone: the client still sends the old one and learns of it
  // from the 401.
  service.expireAccessTokens();

  auto response = client->Get(ctx, api("/my/quota"));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 200);

  std::string fresh = (*manager->GetCredentials())->AccessToken;
  EXPECT_NE(fresh, old);
  auto log = service.requestLog();
  // Refused request, token request, repeated request, in this order. Refreshing ahead of time or
  // repeating with the old token would change the sequence.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].endpoint, Endpoint::Quota);
  EXPECT_EQ(log[0].status, 401);
  EXPECT_EQ(log[0].authorization, "Bearer " + old);
  EXPECT_EQ(log[1].endpoint, Endpoint::Token);
  EXPECT_EQ(log[2].endpoint, Endpoint::Quota);
  EXPECT_EQ(log[2].status, 200);
  EXPECT_EQ(log[2].authorization, "Bearer " + fresh);
}

TEST_F(ClientTest, ARefusedRefreshEndsInInvalidAuthAndLaterRequestsStayOffTheNetwork) {
  signIn();
  devserver::Faults faults;
  faults.refuseRefresh = true;
  service.setFaults(faults);
  service.expireAccessTokens();

  auto first = client->Get(ctx, api("/my/quota"));
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().same(ErrInvalidAuth));
  EXPECT_EQ(requests(Endpoint::Token).size(), 1u);

  // With the log emptied, a request of another kind must fail without leaving an entry: neither
  // the download nor a second refresh may be tried once a refresh was refused.
  service.clearLog();
  StringSink sink;
  auto download = client->Stream(ctx, service.downloadUrl(service.account().media()[0]), sink);
  ASSERT_FALSE(download.has_value());
  EXPECT_TRUE(download.error().same(ErrInvalidAuth));
  EXPECT_TRUE(service.requestLog().empty());
}

TEST_F(ClientTest, AServiceThatKeepsRefusingFreshTokensEndsAfterThreeRefreshes) {
  signIn();
  devserver::Faults faults;
  faults.tokenMaxUses = 0;  // every token answers 401 from its first use
  service.setFaults(faults);

  auto response = client->Get(ctx, api("/my/quota"));
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().same(ErrInvalidAuth));
  // The refreshes themselves succeed, but their tokens are refused too. One first attempt and one
  // repeat after each of three refreshes make 1 + 3 = 4 quota requests; without the bound the loop
  // would go on.
  EXPECT_EQ(requests(Endpoint::Token).size(), 3u);
  EXPECT_EQ(requests(Endpoint::Quota).size(), 4u);
}

TEST_F(ClientTest, GetGivesBackAnyStatusButA401) {
  signIn();
  for (int status : {404, 500}) {
    devserver::Faults faults;
    faults.endpoints.push_back(
        EndpointFault{.endpoint = Endpoint::Quota, .action = FaultAction::Status, .status = status});
    service.setFaults(faults);
    auto response = client->Get(ctx, api("/my/quota"));
    // An error status comes back as a response, so a caller has to look at the status as well as
    // at the result.
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, status);
  }
}

TEST_F(ClientTest, StreamGivesTheHeadOfAnyAnswerButA401AndTheBodyOfA200Alone) {
  signIn();
  // Expired tokens send the stream through a 401 and a refresh first, the one case in which a
  // refused answer's body could get into the sink.
  service.expireAccessTokens();
  StringSink page;
  auto ok = client->Stream(ctx, api("/media;user=:userid"), page);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_FALSE(ok->header("X-End-Marker").empty());
  // The page alone: nothing of the 401's {"error": ...} before it.
  EXPECT_TRUE(page.bytes.starts_with("[{")) << page.bytes.substr(0, 40);
  EXPECT_TRUE(page.bytes.ends_with("}]"))
      << page.bytes.substr(page.bytes.size() - std::min<size_t>(40, page.bytes.size()));

  devserver::Faults faults;
  faults.endpoints.push_back(EndpointFault{.endpoint = Endpoint::Media, .action = FaultAction::Status, .status = 503});
  service.setFaults(faults);
  StringSink nothing;
  auto refused = client->Stream(ctx, api("/media;user=:userid"), nothing);
  // The 503 counts as a result with a value, although the sink stays empty.
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  EXPECT_EQ(refused->statusText(), "503 Service Unavailable");
  EXPECT_EQ(nothing.bytes, "");
}

TEST_F(ClientTest, ADownloadRedirectedToAnotherHostLeavesTheTokenBehind) {
  devserver::Faults faults;
  faults.downloadRedirect = true;
  service.setFaults(faults);
  signIn();

  StringSink sink;
  auto ok = client->Stream(ctx, service.downloadUrl(service.account().media()[0]), sink);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_TRUE(sink.bytes == service.account().bytes(0));

  auto downloads = requests(Endpoint::Download);
  auto cdn = requests(Endpoint::Cdn);
  ASSERT_EQ(downloads.size(), 1u);
  ASSERT_EQ(cdn.size(), 1u);
  EXPECT_TRUE(downloads[0].authorization.starts_with("Bearer "));
  // The redirect leads to a host under another name, which is enough for the bearer header to be
  // dropped. The bytes were compared above, so the download still has to succeed without it.
  EXPECT_TRUE(cdn[0].host.starts_with("localhost:")) << cdn[0].host;
  EXPECT_EQ(cdn[0].authorization, "");
}

TEST_F(ClientTest, EndingTheContextMidDownloadKeepsTheBytesReceivedSoFar) {
  devserver::Faults faults;
  faults.rateLimit = 64 * 1024;  // bytes per second: the transfer is under way for a while
  service.setFaults(faults);
  signIn();
  const auto& media = service.account().media();
  size_t big = 0;
  for (size_t i = 0; i < media.size(); ++i) {
    if (media[i].size > media[big].size) big = i;
  }
  // One second at this rate carries 65,536 bytes. A larger file cannot be through before the
  // cancel that follows the first write.
  ASSERT_GT(media[big].size, 64u * 1024);

  Context transfer = ctx.child();
  StringSink sink;
  std::promise<void> started;
  bool signalled = false;
  sink.onWrite = [&](size_t) {
    // A promise may be fulfilled once and throws at a second attempt, while the sink is called for
    // many pieces, so the flag lets just the first write signal.
    if (!signalled) {
      signalled = true;
      started.set_value();
    }
  };
  // Stream blocks this thread, so the cancel needs one of its own. Declared after the promise and
  // the context, the jthread is joined before they are destroyed.
  std::jthread stopper([&] {
    started.get_future().wait();
    transfer.cancel();
  });
  auto result = client->Stream(transfer, service.downloadUrl(media[big]), sink);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().same(Context::canceledError()));
  std::lock_guard lock(sink.mutex);
  std::string expected = service.account().bytes(big);
  EXPECT_GT(sink.bytes.size(), 0u);
  EXPECT_LT(sink.bytes.size(), expected.size());
  EXPECT_TRUE(expected.starts_with(sink.bytes));
}

// Two requests that meet 401 together: the service below holds each 401
// until both have arrived, so that both refresh with the same old token.
TEST(ClientConcurrency, TwoRequestsMeeting401TogetherCauseOneTokenRequest) {
  testing::TempDir home;
  std::mutex mutex;
  std::condition_variable arrived;
  int heldOld = 0;                   // guarded by mutex
  int tokenRequests = 0;             // guarded by mutex
  std::vector<std::string> bearers;  // guarded by mutex

  pixmora::testing::TestServer service;
  service.server().Post("/token", [&](const httplib::Request&, httplib::Response& res) {
    // The token pair is the same at each call, so a second refresh would show in the counter
    // alone.
    std::lock_guard lock(mutex);
    ++tokenRequests;
    res.set_content(R"({"access_token":"new","refresh_token":"r2"})", "application/json");
  });
  service.server().Get("/my/quota", [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex);
    std::string bearer = req.get_header_value("Authorization");
    bearers.push_back(bearer);
    if (bearer == "Bearer old") {
      // Waiting gives the mutex up, which lets the other handler in. The second arrival raises the
      // count to 2, wakes the first and finds its own condition met at once.
      ++heldOld;
      arrived.notify_all();
      // A guard against a hang, not a timing: a client that serialised the
      // two requests would never send the second one here.
      arrived.wait_for(lock, std::chrono::seconds(60), [&] { return heldOld >= 2; });
      res.status = 401;
      return;
    }
    res.set_content(R"({"bytes_used":1})", "application/json");
  });
  service.start();

  auto db = *DB::NewDB(Settings::databaseUri(home.path().string()));
  ASSERT_TRUE(db->CreateTables().has_value());
  ASSERT_TRUE(
      db->SetCredentials(
            Credentials{.AccessToken = "old", .RefreshToken = "r1", .UserID = "u", .UserEmail = "e", .Valid = true})
          .has_value());
  Settings settings;
  settings.authUrl = service.base();
  settings.apiUrl = service.base();
  settings.clientSecret = "00000000-0000-4000-8000-000000000000";
  Logger logger((home.path() / ".pixmora.log").string());
  HttpClient http;
  AuthManager manager(*db, http, settings, logger);
  Client client(http, manager);

  auto call = [&] { return client.Get(Context::background(), service.url("/my/quota")); };
  auto first = std::async(std::launch::async, call);
  auto second = std::async(std::launch::async, call);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(b->status, 200);

  std::lock_guard lock(mutex);
  // Whichever request comes to the refresh second has to take over the first one's token: one
  // token request, two refused with the old token, two repeated with the new one.
  EXPECT_EQ(tokenRequests, 1);
  EXPECT_EQ(heldOld, 2);
  EXPECT_EQ(std::count(bearers.begin(), bearers.end(), "Bearer new"), 2);
  EXPECT_EQ((**manager.GetCredentials()).RefreshToken, "r2");
}

}  // namespace
}  // namespace pixmora
