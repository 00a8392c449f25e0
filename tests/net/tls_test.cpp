// HttpClient over HTTPS against the stand-in service, on a host name that is
// not loopback: which certificates it accepts, and how it says which it
// refuses.
#include <gtest/gtest.h>

#include <fstream>

#include "devserver/devserver.h"
#include "net/http_client.h"
#include "net/trusted_authorities.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace pixmora {
namespace {

using testing::TempDir;
using testing::TestAuthority;
namespace fs = std::filesystem;

// The expected messages below spell this name out, so they must change along with it.
constexpr const char* kHost = "pixmora.test";

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// Every test gets a fresh directory and its own authority, whose certificate is in caFile before
// the test body runs. serve() starts a service with a given certificate, and options() builds the
// client settings that reach it.
class TlsTest : public ::testing::Test {
 protected:
  TlsTest() { authority.writeCertificate(caFile); }

  // A stand-in service at https://pixmora.test:PORT presenting `issued`.
  std::unique_ptr<devserver::Server> serve(const TestAuthority::Issued& issued) {
    devserver::Options options;
    options.account.generate.files = 3;
    options.threads = 2;
    options.publicHost = kHost;
    options.tls = devserver::TlsOptions{.cert = issued.cert, .key = issued.key};
    auto server = std::make_unique<devserver::Server>(options);
    // ASSERT macros work only in functions that return void, so a failed start is thrown, and
    // GoogleTest reports it as a failure of the test.
    if (auto started = server->start(); !started) throw std::runtime_error(started.error());
    return server;
  }

  // Reaches pixmora.test at the server, trusting `caFile` when given.
  static HttpClientOptions options(const devserver::Server& server, const fs::path& trusted) {
    HttpClientOptions options;
    options.resolve = {std::string(kHost) + ":" + std::to_string(server.port()) + ":127.0.0.1"};
    // An empty path adds no authority, which leaves the client with the system store. For a file
    // that cannot be used, value() throws.
    if (!trusted.empty()) options.extraAuthorities = TrustedAuthorities::fromFile(trusted).value();
    return options;
  }

  TempDir dir;
  TestAuthority authority{"Pixmora Test Authority"};
  // Members are initialised in the order of their declaration, so dir has to stay above this line.
  fs::path caFile = dir / "ca.pem";
  Context ctx = Context::background();
};

TEST_F(TlsTest, ANameThatIsNotLoopbackIsReachedOverHttpsWithTheExtraAuthority) {
  auto server = serve(authority.issue(dir.path(), "server", {kHost}));
  ASSERT_EQ(server->baseUrl(), "https://pixmora.test:" + std::to_string(server->port()));
  devserver::Tokens tokens = server->issueTokens();
  HttpClient client(options(*server, caFile));

  HttpRequest request = get(server->apiUrl() + "/my/quota");
  request.setHeader("Authorization", "Bearer " + tokens.accessToken);
  auto response = client.send(ctx, request);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_NE(response->body.find("\"bytes_used\""), std::string::npos) << response->body;

  auto log = server->requestLog();
  // One request must leave exactly one entry, without a probe or a repeat beside it.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].tls);
  EXPECT_EQ(log[0].host, "pixmora.test:" + std::to_string(server->port()));
  EXPECT_EQ(log[0].authorization, "Bearer " + tokens.accessToken);
}

TEST_F(TlsTest, RefusedCertificatesNameTheHostAndNothingIsSent) {
  // This authority issues a certificate for the right host, but its own certificate is never given
  // to the client.
  TestAuthority stranger("Unknown Authority");
  struct Case {
    std::string name;
    TestAuthority::Issued served;
    bool trustExtra;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"unknown authority", stranger.issue(dir.path(), "stranger", {kHost}), true,
       "unable to get local issuer certificate"},
      {"expired", authority.issue(dir.path(), "expired", {kHost}, TestAuthority::Validity::Expired), true,
       "certificate has expired"},
      {"another name", authority.issue(dir.path(), "other", {"other.test", "127.0.0.1"}), true,
       "it is not made out to pixmora.test"},
      {"system store alone", authority.issue(dir.path(), "good", {kHost}), false,
       "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(c.served);
    HttpClient client(options(*server, c.trustExtra ? caFile : fs::path()));
    std::string url = server->apiUrl() + "/my/user";
    // The query carries a token to show that the error leaves it out: the message expected below
    // has the URL without its query.
    auto response = client.send(ctx, get(url + "?access_token=secret"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message(),
              "GET \"" + url + "\": the certificate of pixmora.test is not trusted (" + c.reason + ")");
    // The refusal comes during the TLS handshake, before any HTTP request is written, so the
    // service has nothing to log.
    EXPECT_TRUE(server->requestLog().empty());
  }
}

TEST_F(TlsTest, AFileOfSeveralAuthoritiesTrustsEachOfThem) {
  TestAuthority second("Second Authority");
  fs::path bundle = dir / "bundle.pem";
  {
    // The block closes the output stream at its end, so the bundle is completely on disk before it
    // is read.
    fs::path secondFile = dir / "second.pem";
    second.writeCertificate(secondFile);
    std::ofstream out(bundle);
    // The first line is plain text outside any PEM block; it must be skipped and not counted,
    // which leaves two authorities.
    out << "Authorities of this machine\n" << std::ifstream(caFile).rdbuf() << std::ifstream(secondFile).rdbuf();
  }
  ASSERT_EQ(TrustedAuthorities::fromFile(bundle.string()).value()->size(), 2u);
  // Trying both issuers shows that neither the first nor the last certificate in the file is the
  // only one used.
  for (const TestAuthority* issuer : {&authority, &second}) {
    auto server = serve(issuer->issue(dir.path(), "server", {kHost}));
    HttpClient client(options(*server, bundle));
    auto response = client.send(ctx, get(server->apiUrl() + "/my/user"));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, 401);  // no token: the service answered
  }
}

TEST_F(TlsTest, AuthorityFilesThatCannotBeUsedSayWhy) {
  auto issued = authority.issue(dir.path(), "server", {kHost});
  std::ofstream(dir / "empty.pem").flush();
  // The markers are right and only the content is bad, so this must fail in decoding and not be
  // reported as a file without certificates.
  std::ofstream(dir / "damaged.pem") << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  struct Case {
    fs::path file;
    std::string message;
  };
  // A readable file without a certificate, be it empty or a private key in PEM form, gets the same
  // message, while a path that cannot be read gives the system's reason.
  const std::vector<Case> cases = {
      {dir / "missing.pem", "cannot read \"" + (dir / "missing.pem").string() + "\": No such file or directory"},
      {dir.path(), "cannot read \"" + dir.path().string() + "\": Is a directory"},
      {dir / "empty.pem", "\"" + (dir / "empty.pem").string() + "\" holds no certificate"},
      {issued.key, "\"" + issued.key.string() + "\" holds no certificate"},
      {dir / "damaged.pem",
       "\"" + (dir / "damaged.pem").string() + "\" cannot be read as PEM certificates (bad base64 decode)"},
  };
  for (const Case& c : cases) {
    auto authorities = TrustedAuthorities::fromFile(c.file.string());
    ASSERT_FALSE(authorities.has_value()) << c.file;
    EXPECT_EQ(authorities.error().message(), c.message);
  }
}

}  // namespace
}  // namespace pixmora
