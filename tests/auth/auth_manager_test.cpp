/*
 * Runs AuthManager against an in-process service and a real database in a temporary home, both set
 * up afresh for each test by the fixture. Most tests sign in through a real code exchange, make
 * the service's answers go wrong, and then compare what the call returned, what the manager holds
 * in memory and what the store holds. The service's request log shows how many requests a call
 * cost, so it is cleared after the preparations and before the call under test. Tests that need
 * other settings or another store build a second manager of their own. Together they hold the rule
 * that a failed call leaves the credentials as they were, except that a refused refresh marks them
 * not valid.
 */
#include "auth/auth_manager.h"

#include <gtest/gtest.h>

#include "auth_fixture.h"

namespace pixmora {
namespace {

using devserver::Endpoint;
using devserver::EndpointFault;
using devserver::FaultAction;
using testing::readFile;
using testing::ServiceTest;

class AuthManagerTest : public ServiceTest {
 protected:
  // Sets a fresh set of faults holding this one alone, so a second call replaces the first fault
  // and does not add to it. The fault stays in force until the faults are set again, which matters
  // where a test goes on to sign in.
  void fault(EndpointFault fault) {
    devserver::Faults faults;
    faults.endpoints.push_back(fault);
    service.setFaults(faults);
  }
};

TEST_F(AuthManagerTest, NobodyIsSignedInAtFirst) {
  // The answer has two layers: the outer result tells whether the store could be read, the inner
  // optional whether anybody is signed in. Nobody signed in is therefore a success that holds
  // nothing.
  auto credentials = manager->GetCredentials();
  ASSERT_TRUE(credentials.has_value());
  EXPECT_FALSE(credentials->has_value());
  EXPECT_TRUE(service.requestLog().empty());
}

TEST_F(AuthManagerTest, CodeExchangePostsTheExactFormThenLooksTheUserUp) {
  // The space in the state has to survive both the query of the authorisation page and the form of
  // the code exchange.
  std::string code = freshCode("s t");
  ASSERT_FALSE(code.empty());
  service.clearLog();

  auto login = manager->Login(code, "s t");
  ASSERT_TRUE(login.has_value()) << login.error().message();

  auto tokens = requests(Endpoint::Token);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].contentType, "application/x-www-form-urlencoded");
  // The list is compared in order, so the fields must be sent in this sequence. The service logs
  // the secret masked, which means this shows that a secret was sent but not which one.
  EXPECT_EQ(tokens[0].form, (std::vector<std::pair<std::string, std::string>>{{"client_id", "hpmhjhtomlulam7"},
                                                                              {"client_secret", "***"},
                                                                              {"code", code},
                                                                              {"grant_type", "authorization_code"},
                                                                              {"state", "s t"}}));
  auto users = requests(Endpoint::User);
  ASSERT_EQ(users.size(), 1u);
  // The user lookup carries the access token in its query and sends no Authorization header.
  EXPECT_EQ(users[0].authorization, "");

  auto credentials = manager->GetCredentials();
  ASSERT_TRUE(credentials.has_value() && credentials->has_value());
  const Credentials& got = **credentials;
  EXPECT_EQ(users[0].query, "access_token=" + got.AccessToken);
  EXPECT_EQ(got.UserID, "4815162342");
  EXPECT_EQ(got.UserEmail, "ada.lovelace@example.com");
  EXPECT_TRUE(got.Valid);
  EXPECT_FALSE(got.RefreshToken.empty());
  // stored() reads the database directly, past the manager, so memory and store are shown to
  // agree.
  EXPECT_EQ(stored(), got);
}

TEST_F(AuthManagerTest, FailedCodeExchangesCacheAndStoreNothing) {
  struct Case {
    std::string name;
    EndpointFault fault;
    std::string message;
  };
  // The faults strike at both steps. When the user endpoint fails, the tokens have already been
  // received, and they must still be dropped, because credentials without a user are not kept.
  const std::vector<Case> cases = {
      {"token endpoint refuses",
       {.endpoint = Endpoint::Token, .action = FaultAction::Status, .status = 503},
       R"(unexpected response: {"error":"injected","status":503})"},
      {"user endpoint refuses",
       {.endpoint = Endpoint::User, .action = FaultAction::Status, .status = 401},
       R"(unexpected response: {"error":"injected","status":401})"},
      {"user id is a number",
       {.endpoint = Endpoint::User, .action = FaultAction::WrongTypes},
       R"(failed to decode user: cannot read "id": number, expected a string)"},
      {"tokens of the wrong types",
       {.endpoint = Endpoint::Token, .action = FaultAction::WrongTypes},
       R"(failed to decode tokens: cannot read "access_token": number, expected a string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The code is fetched before the fault is set, and anew for each case: by the rules of OAuth a
    // code serves one exchange, and a case that fails at the user endpoint has already been
    // through it.
    std::string code = freshCode("s");
    fault(c.fault);
    auto login = manager->Login(code, "s");
    ASSERT_FALSE(login.has_value());
    EXPECT_EQ(login.error().message(), c.message);
    auto credentials = manager->GetCredentials();
    ASSERT_TRUE(credentials.has_value());
    EXPECT_FALSE(credentials->has_value());
    EXPECT_FALSE(stored().has_value());
    service.setFaults({});
  }
}

TEST_F(AuthManagerTest, ATokenEndpointThatCannotBeReachedFailsThePost) {
  int closedPort = 0;
  {
    // Port 0 lets the system pick a free port. The probe closes at the end of this block, so
    // nothing listens there any more and the connection is refused.
    auto probe = LoopbackServer::open(0);
    closedPort = (*probe)->port();
  }
  settings.authUrl = "http://127.0.0.1:" + std::to_string(closedPort);
  AuthManager unreachable(*db, http, settings, *logger);
  auto login = unreachable.Login("code", "state");
  ASSERT_FALSE(login.has_value());
  // Only the start is compared, since the rest of the message comes from the network layer and can
  // differ between systems.
  EXPECT_TRUE(login.error().message().starts_with("failed to post code: POST \"" + settings.authUrl + "/token\": "))
      << login.error().message();
  // The form that could not be posted holds the client secret, so the error must not quote it.
  EXPECT_EQ(login.error().message().find(service.clientSecret()), std::string::npos);
}

TEST_F(AuthManagerTest, AMissingClientSecretFailsBeforeAnyRequest) {
  settings.clientSecret = "";
  AuthManager secretless(*db, http, settings, *logger);
  const std::string message = "cannot sign in: no OAuth client secret is configured (set PIXMORA_CLIENT_SECRET)";
  auto login = secretless.Login("code", "state");
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error().message(), message);
  // The empty log shows that the check comes before the code is posted, not from an answer of the
  // service.
  EXPECT_TRUE(service.requestLog().empty());
}

TEST_F(AuthManagerTest, TheClientSecretNeverShowsInAnError) {
  // A token endpoint that echoes what it got.
  pixmora::testing::TestServer echo;
  // An error for an unexpected answer quotes the answer's body, so a service that repeats the form
  // would bring the secret into the message. The expected text has only the secret's value
  // replaced and the other fields untouched.
  echo.server().Post("/token", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 400;
    res.set_content("bad form: " + req.body, "text/plain");
  });
  echo.start();
  settings.authUrl = echo.base();
  // Hex digits and hyphens are not changed by form encoding, so the echoed body holds the secret
  // exactly as it is configured.
  settings.clientSecret = "0b7c3f4e-1111-4a2b-9c3d-5e6f7a8b9c0d";
  // Declared after the echo server so that it is destroyed first and its kept connections close
  // before the server goes.
  HttpClient local;
  AuthManager manager2(*db, local, settings, *logger);
  auto login = manager2.Login("c", "s");
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error().message(),
            "unexpected response: bad form: client_id=hpmhjhtomlulam7&client_secret=[client secret]"
            "&code=c&grant_type=authorization_code&state=s");
}

TEST_F(AuthManagerTest, RefreshWithAnOlderTokenSendsNothingAndGivesTheCurrentCredentials) {
  signIn();
  auto current = manager->GetCredentials();
  // Refresh takes the access token the caller last used. If that is not the current one, somebody
  // has refreshed since, so the current credentials are the answer and no refresh token is spent.
  auto refreshed = manager->Refresh("an-older-token");
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message();
  EXPECT_EQ(*refreshed, **current);
  EXPECT_TRUE(service.requestLog().empty());
}

TEST_F(AuthManagerTest, RefreshWithNobodySignedInFailsWithoutARequest) {
  auto refreshed = manager->Refresh("");
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().message(), "no credentials");
  EXPECT_TRUE(service.requestLog().empty());
}

TEST_F(AuthManagerTest, RefreshReplacesBothTokensAndLeavesEarlierSnapshotsAlone) {
  signIn();
  // A copy, as the result it is taken from is gone after this statement; the old tokens are needed
  // below to compare with the new ones.
  Credentials before = **manager->GetCredentials();
  auto refreshed = manager->Refresh(before.AccessToken);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message();
  EXPECT_NE(refreshed->AccessToken, before.AccessToken);
  EXPECT_NE(refreshed->RefreshToken, before.RefreshToken);
  EXPECT_EQ(refreshed->UserID, before.UserID);
  EXPECT_TRUE(refreshed->Valid);
  EXPECT_EQ(stored(), *refreshed);

  auto tokens = requests(Endpoint::Token);
  ASSERT_EQ(tokens.size(), 1u);
  // The refresh sends the refresh token held before the call, and unlike the code exchange it has
  // no code and no state.
  EXPECT_EQ(tokens[0].form, (std::vector<std::pair<std::string, std::string>>{{"client_id", "hpmhjhtomlulam7"},
                                                                              {"client_secret", "***"},
                                                                              {"grant_type", "refresh_token"},
                                                                              {"refresh_token", before.RefreshToken}}));
}

// A refresh token is any visible ASCII: one holding what a form or a page
// would read as its own is kept, and goes back form-encoded, accepted.
TEST_F(AuthManagerTest, ARefreshTokenOfAnyVisibleCharactersIsKeptAndRedeemed) {
  signIn();
  // Sent without encoding, the part from the ampersand would start a second refresh_token field
  // and %2B would be read as a plus sign.
  const std::string awkward = "r&refresh_token=x <b>%2B;\"~";
  devserver::Faults faults;
  // Makes the service hand out this text as the new refresh token when it answers a refresh.
  faults.refreshRefreshToken = awkward;
  service.setFaults(faults);
  auto first = manager->Refresh(manager->GetCredentials().value()->AccessToken);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->RefreshToken, awkward);
  EXPECT_EQ(stored()->RefreshToken, awkward);

  // With the fault gone the service gives out a token of its own again, so a changed refresh token
  // below shows that the awkward one was accepted.
  service.setFaults({});
  auto second = manager->Refresh(first->AccessToken);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_NE(second->RefreshToken, awkward);
  auto tokens = requests(Endpoint::Token);
  ASSERT_EQ(tokens.size(), 2u);
  // The last field must hold the whole token. Had it been split at the ampersand, the last field
  // would have the same name but only the text from the x on.
  EXPECT_EQ(tokens[1].form.back(), (std::pair<std::string, std::string>{"refresh_token", awkward}));
}

// Two programs on one store, the service rotating refresh tokens: the one
// whose access token ran out takes what the other refreshed meanwhile,
// without a request of its own, and neither is signed out.
TEST_F(AuthManagerTest, ARefreshAnotherProgramMadeIsTakenNotRepeated) {
  signIn();
  Credentials first = **manager->GetCredentials();
  AuthManager other(*db, http, settings, *logger);  // its own memory, the same store
  auto theirs = other.Refresh(first.AccessToken);
  ASSERT_TRUE(theirs.has_value()) << theirs.error().message();

  // The manager still holds the first tokens in memory, so by memory alone a refresh seems due. It
  // has to look at the store again first: the other manager has used up the first refresh token,
  // and sending it once more would be refused and mark the sign-in not valid.
  auto ours = manager->Refresh(first.AccessToken);
  ASSERT_TRUE(ours.has_value()) << ours.error().message();
  EXPECT_EQ(*ours, *theirs);
  EXPECT_TRUE(ours->Valid);
  // The one request is the other manager's.
  EXPECT_EQ(requests(Endpoint::Token).size(), 1u);
  EXPECT_EQ(stored(), *theirs);
  // The tokens taken are the service's current ones.
  auto next = manager->Refresh(ours->AccessToken);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_TRUE(next->Valid);
  EXPECT_EQ(stored(), *next);
}

TEST_F(AuthManagerTest, ARefusedRefreshKeepsTheRecordMarkedNotValid) {
  signIn();
  devserver::Faults faults;
  faults.refuseRefresh = true;  // 400 {"error":"invalid_grant"}
  service.setFaults(faults);
  Credentials before = **manager->GetCredentials();

  auto refreshed = manager->Refresh(before.AccessToken);
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_TRUE(refreshed.error().same(ErrInvalidAuth));
  EXPECT_EQ(refreshed.error().message(), "invalid auth");

  // Nothing but Valid changes. The user and the tokens stay in the record, both in memory and in
  // the store.
  Credentials refused = before;
  refused.Valid = false;
  EXPECT_EQ(**manager->GetCredentials(), refused);
  EXPECT_EQ(stored(), refused);
}

// Only the token endpoint's 400 "invalid_grant" is a refusal: every other
// failed answer, however broken, leaves the sign-in as it was.
TEST_F(AuthManagerTest, AnyOtherFailedRefreshKeepsTheSignIn) {
  struct Case {
    std::string name;
    std::string raw;  // the token endpoint's whole answer
    std::string message;
  };
  // Builds a complete answer whose Content-Length fits its body, so a case fails for its status or
  // its content and not for its framing.
  auto answer = [](std::string status, std::string body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The expected positions follow from the bytes. {"access_token": is 16 bytes long, so an answer
  // that promises 90 is 74 short, and in the 0xFF case the opening quote and the letter a put the
  // bad byte at column 19. In the token cases the \r and \n are JSON escapes inside raw strings,
  // so the answer parses well and the line break appears only in the decoded token, which is why
  // the tokens are checked after decoding.
  const std::vector<Case> cases = {
      {"a server error", answer("500 Internal Server Error", "oops"), "unexpected response: oops"},
      {"another refusal than the grant's", answer("401 Unauthorized", R"({"error":"invalid_client"})"),
       R"(unexpected response: {"error":"invalid_client"})"},
      {"invalid_grant with another status", answer("403 Forbidden", R"({"error":"invalid_grant"})"),
       R"(unexpected response: {"error":"invalid_grant"})"},
      {"a 400 that is not JSON", answer("400 Bad Request", "<html>invalid_grant</html>"),
       "unexpected response: <html>invalid_grant</html>"},
      {"an empty body", answer("200 OK", ""), "unexpected end of JSON input"},
      {"the byte 0xFF", answer("200 OK", "\xFF"),
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
       "value - invalid literal; last read: '\\xFF'"},
      {"0xFF inside a token", answer("200 OK", "{\"access_token\":\"a\xFF\"}"),
       "[json.exception.parse_error.101] parse error at line 1, column 19: syntax error while parsing "
       "value - invalid string: ill-formed UTF-8 byte; last read: '\"a\\xFF'"},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n{\"access_token\":",
       "POST \"" + service.authUrl() + "/token\": transfer closed with 74 bytes remaining to read"},
      // A token that would add a header of its own to every request, or
      // none at all: the tokens the program holds stay as they were.
      {"an access token holding CR LF",
       answer("200 OK", R"({"access_token":"abc\r\nX-Injected: yes","refresh_token":"r2"})"),
       "the service sent an access token that is not valid"},
      {"no access token", answer("200 OK", R"({"refresh_token":"r2"})"),
       "the service sent an access token that is not valid"},
      {"a refresh token with a line feed", answer("200 OK", R"({"access_token":"a2","refresh_token":"r\n2"})"),
       "the service sent a refresh token that is not valid"},
      {"a redirect, not followed",
       "HTTP/1.1 302 Found\r\nLocation: " + service.authUrl() + "/elsewhere\r\nContent-Length: 5\r\n\r\nmoved",
       "unexpected response: moved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh sign-in, made before the fault is set because it needs the
    // token endpoint itself.
    signIn();
    Credentials before = **manager->GetCredentials();
    fault({.endpoint = Endpoint::Token, .action = FaultAction::Raw, .raw = c.raw});
    service.clearLog();
    auto refreshed = manager->Refresh(before.AccessToken);
    ASSERT_FALSE(refreshed.has_value());
    // ErrInvalidAuth is kept for a real refusal, so that a caller can tell a broken answer from a
    // sign-in that is over.
    EXPECT_FALSE(refreshed.error().is(ErrInvalidAuth));
    EXPECT_EQ(refreshed.error().message(), c.message);
    EXPECT_EQ(**manager->GetCredentials(), before);
    EXPECT_EQ(stored(), before);
    // One token request, nothing followed; a cut body, a passing failure,
    // is asked for again up to the attempts there are.
    bool passing = c.name == "a body cut short" || c.name == "a server error";
    // settings.retries is the number of attempts in all, the first included, not the number of
    // repeats after it. Answers that would be the same the next time are asked for once.
    size_t attempts = passing ? static_cast<size_t>(settings.retries) : 1u;
    EXPECT_EQ(service.requestLog().size(), attempts) << "one token request, nothing followed";
    // The sign-in of the next case fails if this fault is still in force.
    service.setFaults({});
  }
}

TEST_F(AuthManagerTest, TheAuthorisationHostIsHttpsOrLoopback) {
  signIn();
  Credentials before = **manager->GetCredentials();
  // Plain HTTP is accepted for the loopback service of the other tests, but this host is neither
  // loopback nor HTTPS.
  settings.authUrl = "http://auth.example.com";
  AuthManager plain(*db, http, settings, *logger);
  service.clearLog();
  auto login = plain.Login("code", "state");
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error().message(),
            "failed to post code: refusing to send the access token over plain HTTP to auth.example.com");
  // This manager shares the store, so it does find credentials to refresh and is stopped by the
  // address alone. The stored record stays valid, as a request that was never sent is no refusal.
  auto refreshed = plain.Refresh(before.AccessToken);
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().message(), "refusing to send the access token over plain HTTP to auth.example.com");
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(service.requestLog().empty());
}

TEST_F(AuthManagerTest, ARefreshAnsweredOtherwiseChangesNothing) {
  signIn();
  Credentials before = **manager->GetCredentials();
  fault({.endpoint = Endpoint::Token, .action = FaultAction::Status, .status = 503});
  auto refreshed = manager->Refresh(before.AccessToken);
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().message(), R"(unexpected response: {"error":"injected","status":503})");
  EXPECT_EQ(**manager->GetCredentials(), before);
  EXPECT_EQ(stored(), before);

  // Here the answer cannot be parsed at all, and the old tokens must outlive that as well as a
  // refusing status.
  fault({.endpoint = Endpoint::Token, .action = FaultAction::MalformedJson});
  refreshed = manager->Refresh(before.AccessToken);
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(**manager->GetCredentials(), before);
}

TEST_F(AuthManagerTest, LogoutForgetsForTheRestOfTheRunAndErasesTheStoredRecord) {
  signIn();
  ASSERT_TRUE(manager->Logout().has_value());
  EXPECT_FALSE(stored().has_value());
  // A record written behind the manager's back is not read again.
  ASSERT_TRUE(db->SetCredentials(Credentials{.AccessToken = "a", .UserID = "u", .Valid = true}).has_value());
  // After a logout, nobody signed in counts as known and not as still to be loaded, so the manager
  // answers from memory and does not go back to the store.
  auto credentials = manager->GetCredentials();
  ASSERT_TRUE(credentials.has_value());
  EXPECT_FALSE(credentials->has_value());
}

TEST_F(AuthManagerTest, TheStoreIsReadOnceAtTheFirstUse) {
  // The record is marked not valid and is still given back as stored: reading credentials neither
  // hides such a record nor tries to refresh it.
  Credentials record{.AccessToken = "a", .RefreshToken = "r", .UserID = "u", .UserEmail = "e", .Valid = false};
  ASSERT_TRUE(db->SetCredentials(record).has_value());
  EXPECT_EQ(**manager->GetCredentials(), record);
  // Emptying the store between the two reads shows that the second answer comes from memory.
  ASSERT_TRUE(db->SetCredentials(std::nullopt).has_value());
  EXPECT_EQ(**manager->GetCredentials(), record);
}

TEST_F(AuthManagerTest, AnUnreadableStoredValueCountsAsNobodySignedInWithOneLogLine) {
  // The closing brace is missing, so the value does not parse, and it holds a token that must not
  // reach the log.
  ASSERT_TRUE(db->setKey("credentials", R"({"AccessToken":"secret-token","Valid":"yes")").has_value());
  // The second round shows that the failure is remembered: it gives the same answer and logs
  // nothing more.
  for (int i = 0; i < 2; ++i) {
    auto credentials = manager->GetCredentials();
    ASSERT_TRUE(credentials.has_value()) << credentials.error().message();
    EXPECT_FALSE(credentials->has_value());
  }
  std::string log = readFile(home.path() / ".pixmora.log");
  // The whole log is compared, which rules out both a second line and any piece of the stored
  // value.
  EXPECT_EQ(log, "ERROR | the stored credentials cannot be read; nobody is signed in until the next sign-in\n");

  signIn();  // the next sign-in replaces the value
  EXPECT_TRUE(stored().has_value());
}

TEST_F(AuthManagerTest, AStoreThatCannotBeReadStaysAnError) {
  // The folder does not exist, yet NewDB succeeds, as the file is not opened until the first
  // query.
  auto broken = DB::NewDB(Settings::databaseUri((home.path() / "missing" / "dir").string()));
  ASSERT_TRUE(broken.has_value());
  AuthManager unreadable(**broken, http, settings, *logger);
  // Unlike a value that cannot be parsed, a store that cannot be opened is not remembered as
  // nobody signed in. Each call gives the error again, and so does Refresh below, which needs the
  // stored credentials first.
  for (int i = 0; i < 2; ++i) {
    auto credentials = unreadable.GetCredentials();
    ASSERT_FALSE(credentials.has_value());
    EXPECT_EQ(credentials.error().message(), "unable to open database file");
  }
  auto refreshed = unreadable.Refresh("t");
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().message(), "unable to open database file");
}

TEST_F(AuthManagerTest, ASecondSignInReplacesTheFirstRecordEntirely) {
  signIn();
  Credentials first = **manager->GetCredentials();
  signIn();
  Credentials second = **manager->GetCredentials();
  EXPECT_NE(first.AccessToken, second.AccessToken);
  EXPECT_NE(first.RefreshToken, second.RefreshToken);
  // The store keeps one record, and it is the second sign-in's, with nothing left of the first
  // tokens.
  EXPECT_EQ(stored(), second);
}

}  // namespace
}  // namespace pixmora
