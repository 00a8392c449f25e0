// The stand-in service over HTTPS: how it is asked for, what it refuses, and
// the URLs it hands out under the name it is reached by.
#include <signal.h>
#include <sys/wait.h>

#include "devserver/support.h"
#include "net/http_client.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace pixmora::devserver::testing {
namespace {

using pixmora::testing::TempDir;
using pixmora::testing::TestAuthority;
namespace fs = std::filesystem;

// Holds what the HTTPS tests share: a temporary folder, an authority of their own and its
// certificate on disk. It starts no server, since each test needs different options or runs the
// program itself.
class TlsServiceTest : public ::testing::Test {
 protected:
  // The members are ready before this body runs, so the path is set; the file must exist before
  // reaching() loads it.
  TlsServiceTest() { authority.writeCertificate(caFile); }

  // A client that trusts the authority and finds `host` at 127.0.0.1:port.
  HttpClientOptions reaching(const std::string& host, int port) const {
    HttpClientOptions options;
    options.extraAuthorities = TrustedAuthorities::fromFile(caFile.string()).value();
    options.resolve = {host + ":" + std::to_string(port) + ":127.0.0.1"};
    return options;
  }

  // Declared before caFile, whose initialiser uses it; members are built in this order.
  TempDir dir;
  TestAuthority authority{"Pixmora Test Authority"};
  fs::path caFile = dir / "ca.pem";
  Context ctx = Context::background();
};

TEST_F(TlsServiceTest, ScenarioNamesTheCertificateAndThePublicHost) {
  auto options = parseScenario(R"({"public_host": "pixmora.test", "tls": {"cert": "/c.pem", "key": "/k.pem"}})");
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->publicHost, "pixmora.test");
  ASSERT_TRUE(options->tls.has_value());
  EXPECT_EQ(options->tls->cert, "/c.pem");
  EXPECT_EQ(options->tls->key, "/k.pem");
  // Without a "tls" member the options stay unset instead of holding empty paths.
  EXPECT_FALSE(parseScenario("{}")->tls.has_value());

  // The message names the level at fault: a missing or unknown member is told at scenario.tls, a
  // value of the wrong type at the member itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"tls": {"cert": "/c.pem"}})", "scenario.tls: \"key\" is missing"},
      {R"({"tls": {"cert": "/c.pem", "key": "/k.pem", "ca": "/a.pem"}})", "scenario.tls: unknown member \"ca\""},
      {R"({"tls": {"cert": 1, "key": "/k.pem"}})", "scenario.tls.cert: expected a text"},
      {R"({"public_host": 7})", "scenario.public_host: expected a text"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(parseScenario(text).error(), message) << text;
}

TEST_F(TlsServiceTest, ACertificateOrKeyThatCannotBeLoadedStopsTheStart) {
  auto issued = authority.issue(dir.path(), "server", {"pixmora.test"});
  // A sound pair for the same host name, so that its key fails below only for not belonging to the
  // first certificate.
  auto other = authority.issue(dir.path(), "other", {"pixmora.test"});
  struct Case {
    TlsOptions tls;
    std::string error;
  };
  // Two cases name a missing file. Two swap certificate and key, so the file opens but holds the
  // wrong kind of PEM. The last has two readable files that do not match.
  const std::vector<Case> cases = {
      {{.cert = dir / "missing.pem", .key = issued.key},
       "cannot load the TLS certificate \"" + (dir / "missing.pem").string() + "\": No such file or directory"},
      {{.cert = issued.key, .key = issued.key},
       "cannot load the TLS certificate \"" + issued.key.string() + "\": no PEM certificate in it"},
      {{.cert = issued.cert, .key = dir / "missing.key"},
       "cannot load the TLS key \"" + (dir / "missing.key").string() + "\": No such file or directory"},
      {{.cert = issued.cert, .key = issued.cert},
       "cannot load the TLS key \"" + issued.cert.string() + "\": no unencrypted PEM private key in it"},
      {{.cert = issued.cert, .key = other.key},
       "the TLS key \"" + other.key.string() + "\" does not belong to the TLS certificate \"" + issued.cert.string() +
           "\""},
  };
  for (const Case& c : cases) {
    Options options;
    options.account.generate.files = 1;
    options.tls = c.tls;
    Server server(options);
    auto started = server.start();
    ASSERT_FALSE(started.has_value()) << c.error;
    EXPECT_EQ(started.error(), c.error);
  }
}

TEST_F(TlsServiceTest, HandsOutHttpsUrlsUnderThePublicHostAndRedirectsDownloadsOverHttps) {
  // Both names are needed: the listing and the download go to pixmora.test, and the redirect leads
  // to localhost.
  auto issued = authority.issue(dir.path(), "server", {"pixmora.test", "localhost"});
  Options options = testOptions();
  options.publicHost = "pixmora.test";
  options.tls = TlsOptions{.cert = issued.cert, .key = issued.key};
  options.faults.downloadRedirect = true;
  Server server(options);
  ASSERT_TRUE(server.start().has_value());
  const std::string base = "https://pixmora.test:" + std::to_string(server.port());
  EXPECT_EQ(server.baseUrl(), base);
  // Index 4 is the fifth media, and its id in the URL is 5.
  EXPECT_EQ(server.downloadUrl(server.account().media()[4]), base + "/files/5");

  HttpClient client(reaching("pixmora.test", server.port()));
  HttpRequest listing;
  listing.url = base + "/media;user=" + server.userId();
  listing.setHeader("Authorization", "Bearer " + server.issueTokens().accessToken);
  auto page = client.send(ctx, listing);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->status, 200);
  const json first = json::parse(page->body).at(0);
  EXPECT_EQ(first["download_url"], base + "/files/" + first["id"].get<std::string>());

  // The copy carries the Authorization header along, which the check on the third logged request
  // depends on.
  HttpRequest download = listing;
  download.url = first["download_url"];
  auto bytes = client.send(ctx, download);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(bytes->status, 200);
  EXPECT_EQ(bytes->body, server.account().bytes(*server.account().findMedia(first["id"].get<std::string>())));

  auto log = server.requestLog();
  // The listing, the download and the redirected download. The tokens were issued by a direct
  // call, which adds no request.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].endpoint, Endpoint::Cdn);
  EXPECT_EQ(log[2].host, "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(log[2].authorization, "");  // the token stays with the host it was meant for
  for (const LoggedRequest& request : log) EXPECT_TRUE(request.tls) << request.path;
}

// The program: path next to this test's build directory.
fs::path programPath() {
  // Two levels up from the running binary: /build/tests/x gives /build, then
  // /build/tools/devserver/pixmora-devserver.
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "tools/devserver/pixmora-devserver";
}

TEST_F(TlsServiceTest, TheProgramServesHttpsWithTheCertificateItIsGiven) {
  const auto program = programPath();
  if (!fs::exists(program)) GTEST_SKIP() << "not built: " << program;
  auto issued = authority.issue(dir.path(), "server", {"pixmora.test"});
  // Carries the program's standard output, where it prints its URL; with port 0 the test learns
  // the port only from there.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit if the exec fails, so it never goes on to run the parent's
  // tests.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(program.c_str(), program.c_str(), "--port", "0", "--files", "3", "--public-host", "pixmora.test",
            "--tls-cert", issued.cert.c_str(), "--tls-key", issued.key.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Read a byte at a time up to the newline, waiting at most 20 seconds for each. The parent has
  // closed its write end, so a program that dies early ends the loop with end of file.
  std::string line;
  pollfd p{.fd = out[0], .events = POLLIN, .revents = 0};
  char c = 0;
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0 && ::read(out[0], &c, 1) == 1) line += c;
  ::close(out[0]);
  ASSERT_TRUE(line.starts_with("https://pixmora.test:")) << line;
  // Without its newline the line serves as the base URL.
  line.pop_back();
  int port = std::stoi(line.substr(line.rfind(':') + 1));

  {
    // The enclosing block destroys the client before the program is told to stop.
    HttpClient client(reaching("pixmora.test", port));
    HttpRequest request;
    request.url = line + "/_devserver/log";
    auto log = client.send(ctx, request);
    ASSERT_TRUE(log.has_value()) << log.error().message();
    EXPECT_EQ(log->status, 200);
  }

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An unhandled SIGTERM would kill the process and make this false, so the program has to catch
  // the signal and exit with 0.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pixmora::devserver::testing
