// The program over HTTPS, as against the real service: the stand-in serves
// TLS under a host name that is not loopback ("pixmora.test", mapped to
// 127.0.0.1 for the HTTP client only), with a certificate of a private
// authority trusted through the setting caFile. The sign-in redirect
// listener stays plain HTTP on 127.0.0.1.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/app.h"
#include "support/service_fixture.h"
#include "support/test_certificates.h"

namespace pixmora {
namespace {

using devserver::Endpoint;
using testing::TempDir;
using testing::TestAuthority;
namespace fs = std::filesystem;

constexpr const char* kHost = "pixmora.test";

// Keeps the last progress record.
class LastRecordFrontEnd : public FrontEnd {
 public:
  void showStatus(const Status& record) override {
    std::lock_guard lock(mutex);
    last = record;
  }
  Result<std::string> selectDirectory() override { return std::string(); }
  void log(LogLevel, std::string_view) override {}

  std::mutex mutex;
  Status last;  // guarded by mutex
};

// A browser that trusts what the program trusts and finds pixmora.test the
// same way: it opens the page, follows its redirects back to the program's
// listener, and is done. Each page is loaded on a thread of its own, joined
// when the browser goes.
class TrustingBrowser : public Desktop {
 public:
  explicit TrustingBrowser(HttpClientOptions options) : client_(std::move(options)) {}
  void OpenURL(const std::string& url) override {
    std::lock_guard lock(mutex_);
    pages_.emplace_back([this, url] {
      HttpRequest request;
      request.url = url;
      auto page = client_.send(Context::background(), request);
      std::lock_guard pageLock(mutex_);
      if (!page) failures_.push_back(page.error().message());
    });
  }
  void HideWindow() override {}
  void ShowWindow() override {}
  Result<void> OpenFolder(const std::string&) override { return {}; }
  std::vector<std::string> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  HttpClient client_;
  std::mutex mutex_;
  std::vector<std::string> failures_;  // guarded by mutex_
  std::vector<std::jthread> pages_;    // guarded by mutex_; declared last, joined first
};

class AppOverHttpsTest : public ::testing::Test {
 protected:
  AppOverHttpsTest() {
    TestAuthority authority("Pixmora Test Authority");
    authority.writeCertificate(caFile);
    auto issued = authority.issue(certificates.path(), "server", {kHost});
    devserver::Options options = testing::smallAccount(12, 5);
    options.publicHost = kHost;
    options.tls = devserver::TlsOptions{.cert = issued.cert, .key = issued.key};
    server = std::make_unique<devserver::Server>(options);
    settings = testing::startService(*server, home);
    settings.caFile = caFile.string();
    network.resolve = {std::string(kHost) + ":" + std::to_string(server->port()) + ":127.0.0.1"};
  }

  TempDir home;
  TempDir out;
  TempDir certificates;
  fs::path caFile = certificates / "authority.pem";
  std::unique_ptr<devserver::Server> server;
  Settings settings;
  HttpClientOptions network;
  Logger logger{(home / ".pixmora.log").string()};
  Context ctx = Context::background().child();
  LastRecordFrontEnd frontEnd;
};

TEST_F(AppOverHttpsTest, SignsInExportsAndSignsOutWithTheTokenSentOverTlsOnly) {
  ASSERT_EQ(settings.apiUrl, "https://pixmora.test:" + std::to_string(server->port()));
  HttpClientOptions browserNetwork = network;
  browserNetwork.extraAuthorities = TrustedAuthorities::fromFile(settings.caFile).value();
  TrustingBrowser browser(browserNetwork);
  App app(settings, logger, network);
  app.startup(ctx, frontEnd, browser);

  auto login = app.Login();
  ASSERT_TRUE(login.has_value()) << login.error().message();
  EXPECT_EQ(app.GetUserEmail(), server->email());
  EXPECT_EQ(app.GetBytesUsed().value(), static_cast<int64_t>(server->account().totalBytes()));
  const std::string token = app.store().GetCredentials().value()->AccessToken;

  fs::path destination = out / "export";
  fs::create_directories(destination);
  app.StartDownload(destination.string());
  app.waitForRuns();
  {
    std::lock_guard lock(frontEnd.mutex);
    EXPECT_EQ(frontEnd.last.Stage, RunStage::Finished) << frontEnd.last.describe();
    EXPECT_EQ(frontEnd.last.DownloadedFiles, 12);
  }
  std::uintmax_t files = 0, bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(destination)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    bytes += entry.file_size();
  }
  EXPECT_EQ(files, 12u);
  EXPECT_EQ(bytes, server->account().totalBytes());

  auto logout = app.Logout();
  ASSERT_TRUE(logout.has_value()) << logout.error().message();
  EXPECT_TRUE(browser.failures().empty()) << browser.failures().front();

  // Every request reached the service over TLS under its name; every API
  // request carried the token as a bearer token, /my/user as its parameter.
  const std::string host = "pixmora.test:" + std::to_string(server->port());
  auto log = server->requestLog();
  std::map<Endpoint, int> seen;
  for (const devserver::LoggedRequest& request : log) {
    SCOPED_TRACE(request.method + " " + request.path);
    ++seen[request.endpoint];
    EXPECT_TRUE(request.tls);
    EXPECT_EQ(request.host, host);
    switch (request.endpoint) {
      case Endpoint::Quota:
      case Endpoint::Count:
      case Endpoint::Media:
      case Endpoint::Directory:
      case Endpoint::Download:
        EXPECT_EQ(request.authorization, "Bearer " + token);
        break;
      case Endpoint::User:
        EXPECT_EQ(request.query, "access_token=" + token);
        break;
      default:
        EXPECT_EQ(request.authorization, "");
    }
  }
  EXPECT_EQ(seen[Endpoint::Authorize], 1);
  EXPECT_EQ(seen[Endpoint::Token], 1);
  EXPECT_EQ(seen[Endpoint::Download], 12);
  EXPECT_EQ(seen[Endpoint::Logout], 1);
  EXPECT_FALSE(fs::exists(home / ".pixmora.log"));
}

TEST_F(AppOverHttpsTest, WithoutTheExtraAuthoritySignInFailsNamingTheHost) {
  HttpClientOptions browserNetwork = network;
  browserNetwork.extraAuthorities = TrustedAuthorities::fromFile(settings.caFile).value();
  TrustingBrowser browser(browserNetwork);
  settings.caFile.clear();  // the program trusts the system's store alone
  App app(settings, logger, network);
  app.startup(ctx, frontEnd, browser);

  auto login = app.Login();
  ASSERT_FALSE(login.has_value());
  EXPECT_NE(login.error().message().find("POST \"" + settings.authUrl +
                                         "/token\": the certificate of pixmora.test is not trusted "
                                         "(unable to get local issuer certificate)"),
            std::string::npos)
      << login.error().message();
  EXPECT_FALSE(app.IsLoggedIn());
  EXPECT_EQ(server->countRequests(Endpoint::Token), 0u);
}

// The same name over plain HTTP is a remote host like any other: the token
// is not sent to it.
TEST(AppOverPlainHttp, ANameThatIsNotLoopbackGetsNoTokenOverPlainHttp) {
  TempDir home;
  devserver::Options options = testing::smallAccount(3, 5);
  options.publicHost = kHost;
  devserver::Server server(options);
  Settings settings = testing::startService(server, home);
  ASSERT_EQ(settings.apiUrl, "http://pixmora.test:" + std::to_string(server.port()));
  HttpClientOptions network;
  network.resolve = {std::string(kHost) + ":" + std::to_string(server.port()) + ":127.0.0.1"};
  TrustingBrowser browser(network);
  Logger logger((home / ".pixmora.log").string());
  LastRecordFrontEnd frontEnd;
  App app(settings, logger, network);
  app.startup(Context::background(), frontEnd, browser);

  auto login = app.Login();
  ASSERT_FALSE(login.has_value());
  EXPECT_NE(login.error().message().find("refusing to send the access token over plain HTTP to pixmora.test"),
            std::string::npos)
      << login.error().message();
  // Not even the token request leaves: the authorisation host obeys the same rule.
  EXPECT_EQ(server.countRequests(Endpoint::Token), 0u);
  EXPECT_EQ(server.countRequests(Endpoint::User), 0u);
  EXPECT_FALSE(app.IsLoggedIn());
}

TEST(AppSettings, AnAuthorityFileThatCannotBeReadStopsTheProgramNamingTheSetting) {
  TempDir home;
  std::ofstream(home / "empty.pem").flush();
  struct Case {
    fs::path file;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {home / "missing.pem", "cannot read \"" + (home / "missing.pem").string() + "\": No such file or directory"},
      {home / "empty.pem", "\"" + (home / "empty.pem").string() + "\" holds no certificate"},
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.home = home.path().string();
    settings.caFile = c.file.string();
    Logger logger((home / ".pixmora.log").string());
    LastRecordFrontEnd frontEnd;
    CommandLineDesktop desktop;
    App app(settings, logger);
    EXPECT_EXIT(app.startup(Context::background(), frontEnd, desktop), ::testing::ExitedWithCode(1),
                "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} cannot use PIXMORA_CA_FILE: " + c.cause);
    EXPECT_FALSE(fs::exists(home / ".pixmora.db"));
  }
}

}  // namespace
}  // namespace pixmora
