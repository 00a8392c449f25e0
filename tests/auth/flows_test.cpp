/*
 * Drives the browser sign-in and sign-out flows from the opened address to the stored record, with
 * a scripted browser in place of a real one. The browser follows an address by itself or, after
 * hold, keeps it until the test calls follow; in that gap the tests read the port and state, alter
 * them, cancel the context or start a second flow. Held flows run in std::async, because the call
 * blocks until the browser comes back. Later tests start child processes through
 * CommandLineDesktop and check the helpers for addresses, states and the final page.
 */
#include "auth/flows.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <regex>
#include <set>

#include "auth_fixture.h"

namespace pixmora {
namespace {

using devserver::Endpoint;
using testing::readFile;
using testing::ScriptedBrowser;
using testing::ServiceTest;

// The redirect URI's port and the state of an authorisation URL.
struct Opened {
  // Stays 0, with an empty state, when the address did not match.
  int port = 0;
  std::string state;
};
// Matches the whole address, so a missing, added or reordered parameter gives a default Opened.
// The base address is escaped first, since a bare dot in it would match any character. Group 1 is
// the port and group 2 the state, a lower-case version 4 UUID.
Opened parseAuthorizationUrl(const std::string& authUrl, const std::string& url) {
  std::smatch match;
  std::regex exact(std::regex_replace(authUrl, std::regex(R"([.?+])"), R"(\$&)") +
                   R"(\?client_id=hpmhjhtomlulam7&redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A(\d+))"
                   R"(&response_type=code&scope=user\+images)"
                   R"(&state=([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}))");
  if (!std::regex_match(url, match, exact)) return {};
  return {std::stoi(match[1]), match[2]};
}

std::string redirectUri(int port) { return "http://127.0.0.1:" + std::to_string(port); }

class FlowsTest : public ServiceTest {
 protected:
  Context ctx = Context::background();
  ScriptedBrowser browser;
};

TEST_F(FlowsTest, SignInThroughTheBrowser) {
  // Nothing is held here: the browser follows the address on its own, so Login can block this
  // thread.
  auto login = Login(ctx, *manager, browser);
  ASSERT_TRUE(login.has_value()) << login.error().message();

  auto opened = browser.opened();
  ASSERT_EQ(opened.size(), 1u);
  Opened request = parseAuthorizationUrl(service.authUrl(), opened[0]);
  // Which port depends on what else listens now; that it moves on past a
  // taken one is tested below.
  EXPECT_NE(std::find(redirectPorts.begin(), redirectPorts.end(), request.port), redirectPorts.end()) << opened[0];
  // That Login returned does not show that the browser has read its page to the end, so the visits
  // are waited for before the pages are compared.
  browser.waitForVisits();
  auto pages = browser.pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].first, 200);
  EXPECT_EQ(pages[0].second, signedInPage());
  // One hide and one show, in this order. The failed flows below expect no event at all.
  EXPECT_EQ(browser.events(), (std::vector<std::string>{"hide", "show"}));

  auto credentials = stored();
  ASSERT_TRUE(credentials.has_value());
  EXPECT_TRUE(credentials->Valid);
  EXPECT_EQ(credentials->UserEmail, "ada.lovelace@example.com");
  // The port is free again.
  EXPECT_TRUE(LoopbackServer::open(request.port).has_value());
}

TEST_F(FlowsTest, APortTakenByAnotherProgramMovesTheFlowToTheNext) {
  auto taken = LoopbackServer::open(5431);  // or someone else holds it: taken all the same
  browser.hold();
  auto login = std::async(std::launch::async, [&] { return Login(ctx, *manager, browser); });
  browser.waitForOpened(1);
  Opened request = parseAuthorizationUrl(service.authUrl(), browser.opened()[0]);
  // 5729 is the second entry of the port list, one step past the taken 5431. The listener made
  // above has to stay in scope until the flow has chosen.
  EXPECT_EQ(request.port, 5729);
  browser.follow();
  auto result = login.get();
  ASSERT_TRUE(result.has_value()) << result.error().message();
}

TEST_F(FlowsTest, WithEveryPortTakenTheFlowFailsAtOnceWithoutABrowser) {
  // Port 0 lets the system pick a free port. The test thus holds two ports that are surely taken,
  // whatever else runs on the machine.
  auto first = LoopbackServer::open(0);
  auto second = LoopbackServer::open(0);
  ASSERT_TRUE(first && second);
  std::vector<int> ports = {(*first)->port(), (*second)->port()};

  auto login = Login(ctx, *manager, browser, ports);
  ASSERT_FALSE(login.has_value());
  // The error names the last port of the list, not the first, so the flow gave up only at the end
  // of it.
  EXPECT_EQ(login.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(ports[1]) + ": bind: Address already in use");
  auto logout = Logout(ctx, *manager, browser, ports);
  ASSERT_FALSE(logout.has_value());
  EXPECT_EQ(logout.error().message(), login.error().message());
  EXPECT_TRUE(browser.opened().empty());
}

TEST_F(FlowsTest, AWrongStateOrAStrayRequestFailsWithInvalidStateAndStoresNothing) {
  // A state that differs in its last character, a request to another path
  // with no state, and the right state's prefix.
  for (auto changeState : std::vector<std::function<std::string(int, const std::string&)>>{
           [](int port, const std::string& state) {
             std::string wrong = state;
             // The last character becomes another hex digit: an ending 'a' turns into '0', an
             // ending '0' into '1'. Length and form stay right, so nothing short of a full
             // comparison notices.
             wrong.back() = wrong.back() == '0' ? '1' : '0';
             return redirectUri(port) + "/?code=abc&state=" + wrong;
           },
           [](int port, const std::string&) { return redirectUri(port) + "/favicon.ico"; },
           [](int port, const std::string& state) {
             // This keeps 35 of the 36 characters; a comparison over the shorter length would take
             // it for a match.
             return redirectUri(port) + "/?code=abc&state=" + state.substr(0, 35);
           },
       }) {
    browser.hold();
    // The browser keeps the addresses of earlier rounds, so each round waits for one more than
    // there were: in the second round it waits for 2.
    size_t before = browser.opened().size();
    auto login = std::async(std::launch::async, [&] { return Login(ctx, *manager, browser); });
    browser.waitForOpened(before + 1);
    Opened request = parseAuthorizationUrl(service.authUrl(), browser.opened().back());
    // Port 0 would mean that the address was not understood, and the altered request would reach
    // no listener.
    ASSERT_NE(request.port, 0);
    browser.follow(changeState(request.port, request.state));
    auto result = login.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "invalid state");
  }
  browser.waitForVisits();
  // Refused visitors get a page with status 200 too; the refusal shows in the flow's result. That
  // no token request was sent shows that the state is checked before the code is used.
  for (const auto& page : browser.pages()) EXPECT_EQ(page.first, 200);
  EXPECT_FALSE(stored().has_value());
  EXPECT_TRUE(requests(Endpoint::Token).empty());
  EXPECT_TRUE(browser.events().empty());
}

TEST_F(FlowsTest, ARefusalInTheBrowserRunsTheExchangeWithAnEmptyCode) {
  devserver::Faults faults;
  faults.denyAuthorization = true;
  service.setFaults(faults);
  auto login = Login(ctx, *manager, browser);
  ASSERT_FALSE(login.has_value());
  // The flow does not stop at the refusal: it sends the empty code and passes on what the service
  // answers.
  EXPECT_EQ(login.error().message(), R"(unexpected response: {"error":"invalid_grant"})");
  auto tokens = requests(Endpoint::Token);
  ASSERT_EQ(tokens.size(), 1u);
  // The code is expected as the third form field, so this pins the order of the fields as well as
  // the value.
  EXPECT_EQ(tokens[0].form[2], (std::pair<std::string, std::string>{"code", ""}));
  EXPECT_FALSE(stored().has_value());
}

TEST_F(FlowsTest, EndingTheContextEndsTheWaitAndFreesThePort) {
  browser.hold();
  Context flow = ctx.child();
  auto login = std::async(std::launch::async, [&] { return Login(flow, *manager, browser); });
  browser.waitForOpened(1);
  int port = parseAuthorizationUrl(service.authUrl(), browser.opened()[0]).port;
  // With the browser held, nothing but this cancel ends the wait. That the port opens again below
  // shows the listener was closed by the time Login returned.
  flow.cancel();
  auto result = login.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().same(Context::canceledError()));
  EXPECT_TRUE(LoopbackServer::open(port).has_value());
}

TEST_F(FlowsTest, TwoSignInsAtOnceWaitOnPortsOfTheirOwn) {
  browser.hold();
  auto first = std::async(std::launch::async, [&] { return Login(ctx, *manager, browser); });
  // Waiting for the first address before the second flow starts settles that opened[0] belongs to
  // the first.
  browser.waitForOpened(1);
  auto second = std::async(std::launch::async, [&] { return Login(ctx, *manager, browser); });
  browser.waitForOpened(2);
  auto opened = browser.opened();
  int a = parseAuthorizationUrl(service.authUrl(), opened[0]).port;
  int b = parseAuthorizationUrl(service.authUrl(), opened[1]).port;
  EXPECT_NE(a, b);
  // Answered in reverse order, so a state or a port shared between the two flows would make one of
  // them fail.
  browser.follow(opened[1]);
  browser.follow(opened[0]);
  auto firstResult = first.get();
  auto secondResult = second.get();
  EXPECT_TRUE(firstResult.has_value()) << firstResult.error().message();
  EXPECT_TRUE(secondResult.has_value()) << secondResult.error().message();
}

TEST_F(FlowsTest, AMissingClientSecretFailsBeforeTheBrowserOpens) {
  settings.clientSecret = "";
  AuthManager secretless(*db, http, settings, *logger);
  auto login = Login(ctx, secretless, browser);
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error().message(),
            "cannot sign in: no OAuth client secret is configured (set PIXMORA_CLIENT_SECRET)");
  // The secret is checked before the page opens, so no user goes through a sign-in that could not
  // be completed.
  EXPECT_TRUE(browser.opened().empty());
}

TEST_F(FlowsTest, SignOutErasesTheRecordOnlyAfterTheBrowserCameBack) {
  signIn();
  Credentials before = *stored();
  browser.hold();
  // Written in the thread of the sign-out and read after get(), which puts the write before the
  // read.
  bool hookRan = false;
  auto logout = std::async(std::launch::async,
                           [&] { return Logout(ctx, *manager, browser, redirectPorts, [&] { hookRan = true; }); });
  browser.waitForOpened(1);
  std::string url = browser.opened()[0];
  std::smatch match;
  ASSERT_TRUE(std::regex_match(url, match, std::regex(R"(.*/logout\?redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A(\d+))")))
      << url;
  // The port is not known beforehand, so the pattern above captures it and this line compares the
  // whole address with it.
  EXPECT_EQ(url, service.authUrl() + "/logout?redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::string(match[1]));
  // Still signed in while the browser is out.
  EXPECT_EQ(stored(), before);
  // Both views must be unchanged: the record in the store above and the one the manager gives out.
  EXPECT_EQ(**manager->GetCredentials(), before);

  browser.follow();
  auto result = logout.get();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(hookRan);
  EXPECT_FALSE(stored().has_value());
  EXPECT_FALSE(manager->GetCredentials()->has_value());
  browser.waitForVisits();
  EXPECT_EQ(browser.pages().at(0), (std::pair<int, std::string>{200, std::string(signedInPage())}));
  EXPECT_EQ(browser.events(), (std::vector<std::string>{"hide", "show"}));
}

TEST_F(FlowsTest, ASignOutLeftUnfinishedKeepsTheCredentials) {
  signIn();
  Credentials before = *stored();
  browser.hold();
  Context flow = ctx.child();
  auto logout = std::async(std::launch::async, [&] { return Logout(flow, *manager, browser); });
  browser.waitForOpened(1);
  // The cancel falls while the browser is out, which must leave the stored record equal to the
  // copy taken before, with no event sent.
  flow.cancel();
  auto result = logout.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "context canceled");
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(browser.events().empty());
}

// The real command path: a browser program started as its own process.
TEST_F(FlowsTest, AScriptedBrowserProgramSignsInAndOut) {
  std::filesystem::path script = PIXMORA_FAKE_BROWSER;
  ASSERT_TRUE(std::filesystem::exists(script)) << script;
  std::filesystem::path page = home.path() / "page.html";
  std::filesystem::path wrapper = home.path() / "browser";
  {
    // The inner block closes the stream before the file is run: text still in its buffer would be
    // missing, and Linux refuses to execute a file that is open for writing.
    std::ofstream out(wrapper);
    // The desktop hands over just the address; the wrapper adds the second argument, the file in
    // which the fetched page is left for the test.
    out << "#!/bin/sh\nexec '" << script.string() << "' \"$1\" '" << page.string() << "'\n";
  }
  ::chmod(wrapper.c_str(), 0755);
  CommandLineDesktop desktop(wrapper.string());

  auto login = Login(ctx, *manager, desktop);
  ASSERT_TRUE(login.has_value()) << login.error().message();
  EXPECT_TRUE(stored().has_value());
  // The browser writes the page out on its own time: wait for the whole of it.
  for (int i = 0; i < 3000 && readFile(page) != signedInPage(); ++i) {
    // With 3000 rounds of 10 ms the loop gives up after about half a minute, and it ends as soon
    // as the page is whole.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(readFile(page), signedInPage());

  auto logout = Logout(ctx, *manager, desktop);
  ASSERT_TRUE(logout.has_value()) << logout.error().message();
  EXPECT_FALSE(stored().has_value());
  EXPECT_EQ(requests(Endpoint::Logout).size(), 1u);
}

TEST(CommandLineDesktop, WithoutABrowserTheOpenerGetsTheUrlAsItsOneArgument) {
  testing::TempDir dir;
  std::filesystem::path opener = dir.path() / "opener";
  std::filesystem::path seen = dir.path() / "seen";
  {
    std::ofstream out(opener);
    // The opener writes the argument count, a bar and the argument under a temporary name and then
    // renames the file. The loop below waits for the final name, so it cannot meet a half-written
    // file.
    out << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << seen.string() << ".tmp'\nmv '" << seen.string() << ".tmp' '"
        << seen.string() << "'\n";
  }
  ::chmod(opener.c_str(), 0755);
  CommandLineDesktop desktop("", opener.string());
  // A URL that a shell would take apart, were there one.
  std::string url = "https://auth.example.com/?a=1&b=$(touch x);c='d' e";
  desktop.OpenURL(url);
  for (int i = 0; i < 3000 && !std::filesystem::exists(seen); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The leading 1 is the argument count: neither the spaces nor the quotes split the address, and
  // the text inside $( ) arrived as text.
  EXPECT_EQ(readFile(seen), "1|" + url);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
}

TEST(CommandLineDesktop, AFolderGoesToTheOpenerAsAFileUrlEvenWithABrowserSet) {
  testing::TempDir dir;
  std::filesystem::path opener = dir.path() / "opener";
  std::filesystem::path seen = dir.path() / "seen";
  {
    std::ofstream out(opener);
    out << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << seen.string() << ".tmp'\nmv '" << seen.string() << ".tmp' '"
        << seen.string() << "'\n";
  }
  ::chmod(opener.c_str(), 0755);
  // The browser set here does not exist, so a result can come through the opener alone.
  CommandLineDesktop desktop("/nonexistent/browser", opener.string());
  auto shown = desktop.OpenFolder("/home/ada/Pixmora Download ada+1@example.com/é&$(x)");
  ASSERT_TRUE(shown.has_value()) << shown.error().message();
  for (int i = 0; i < 3000 && !std::filesystem::exists(seen); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Slashes stay as separators, while the other special characters of this path are
  // percent-encoded byte by byte: a space becomes %20, a plus %2B, and the two UTF-8 bytes of the
  // accented letter %C3%A9.
  EXPECT_EQ(readFile(seen), "1|file:///home/ada/Pixmora%20Download%20ada%2B1%40example.com/%C3%A9%26%24%28x%29");

  CommandLineDesktop nowhere("", "");
  auto refused = nowhere.OpenFolder("/home/ada");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "no program to show folders with");
}

TEST(Flows, StatesAreFreshVersion4Uuids) {
  std::set<std::string> seen;
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // The set drops duplicates, so one repeated state among the 200 would leave fewer than 200
  // entries. The pattern pins the version digit 4 and the variant digit 8, 9, a or b.
  for (int i = 0; i < 200; ++i) {
    auto state = newState();
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(std::regex_match(*state, uuid)) << *state;
    seen.insert(*state);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Flows, RequestsAreEncodedExactly) {
  // The two encodings differ: the space in the scope is written as a plus, while the redirect
  // address is percent-encoded.
  EXPECT_EQ(authorizationUrl("https://auth.pixmora.com", "hpmhjhtomlulam7", "http://127.0.0.1:5431",
                             "0f8e2c4a-3b1d-4e5f-9a7b-6c5d4e3f2a1b"),
            "https://auth.pixmora.com?client_id=hpmhjhtomlulam7&redirect_uri=http%3A%2F%2F127.0.0.1%3A5431"
            "&response_type=code&scope=user+images&state=0f8e2c4a-3b1d-4e5f-9a7b-6c5d4e3f2a1b");
  EXPECT_EQ(logoutUrl("https://auth.pixmora.com", "http://127.0.0.1:6684"),
            "https://auth.pixmora.com/logout?redirect_uri=http%3A%2F%2F127.0.0.1%3A6684");
  // The order counts as well as the ports: the test of a taken port relies on 5431 and 5729 being
  // the first two.
  EXPECT_EQ(std::vector<int>(redirectPorts.begin(), redirectPorts.end()),
            (std::vector<int>{5431, 5729, 5823, 5931, 6146, 6252, 6358, 6489, 6592, 6684}));
}

TEST(Flows, APastedAddressGivesItsCodeAndStateOnlyWhenItIsTheListenersOwn) {
  struct Case {
    const char* pasted;
    const char* code;  // nothing: refused with `error`
    const char* state;
    const char* error;
  };
  // The second row has blanks around the address, no slash before the query, swapped parameters
  // and a fragment, and its code still reads "a+b c", since %2B is a plus and a bare plus a space.
  // Port 54310 begins with 5431, so a plain comparison of beginnings would let the fourth row
  // pass.
  const Case cases[] = {
      {"http://127.0.0.1:5431/?code=abc&state=s1", "abc", "s1", ""},
      {" http://127.0.0.1:5431?state=s%201&code=a%2Bb+c#top \r", "a+b c", "s 1", ""},
      {"http://127.0.0.1:5431/?error=access_denied&state=s1", nullptr, nullptr,
       "the pasted address holds no sign-in code"},
      {"http://127.0.0.1:54310/?code=abc&state=s1", nullptr, nullptr,
       "the pasted address is not the one the sign-in ended on: it begins http://127.0.0.1:5431/"},
      {"https://127.0.0.1:5431/?code=abc", nullptr, nullptr,
       "the pasted address is not the one the sign-in ended on: it begins http://127.0.0.1:5431/"},
      {"code=abc&state=s1", nullptr, nullptr,
       "the pasted address is not the one the sign-in ended on: it begins http://127.0.0.1:5431/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pasted);
    auto found = codeFromPastedAddress(c.pasted, 5431);
    // A row without a code is one that must be refused; it is compared by its message and ends
    // here, before the value is touched.
    if (c.code == nullptr) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->Code, c.code);
    EXPECT_EQ(found->State, c.state);
  }
}

TEST(Flows, TheSignedInPageSaysSoWithoutAnyScript) {
  std::string page(signedInPage());
  for (const char* part : {"<html lang=\"en\">",
                           "width=device-width, initial-scale=1",
                           "<title>Pixmora Exporter</title>",
                           "image/png",
                           "Montserrat",
                           "sans-serif",
                           "#2d264b",
                           "#f5f5f5",
                           "padding: 64px",
                           "text-align: center",
                           "viewBox=\"0 0 24 24\"",
                           "width: 48px",
                           "#1fc862",
                           "user-select: none",
                           "<h1>You have been signed in.</h1>",
                           "font-size: 24px",
                           "line-height: 1em",
                           "margin: 0 0 8px 0",
                           "<p>You can close this window.</p>",
                           "font-size: 14px",
                           "line-height: 1.5em",
                           "#4e4e4e"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  // Looked for without the closing bracket, so that a script element with attributes is found as
  // well.
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

}  // namespace
}  // namespace pixmora
