/*
 * These tests check the URL helpers: escaping and encoding form data, taking a URL apart,
 * resolving a reference against a base, and deciding whether credentials may go along to another
 * URL. parseUrl produces the Url values that resolveUrl and sameOrSubdomain work on, so case and
 * default ports are already settled when two URLs are compared. The helpers are called with
 * literal values and need no server.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace pixmora {
namespace {

TEST(Url, FormEscapeKeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string in, out;
  };
  // A space becomes a plus, so a real plus has to become %2B to stay distinct. Escaping works byte
  // by byte with upper-case digits: a letter of two UTF-8 bytes gives two escapes.
  for (const Case& c : std::vector<Case>{
           {"user images", "user+images"},
           {"http://127.0.0.1:5431", "http%3A%2F%2F127.0.0.1%3A5431"},
           {"aZ09-_.~", "aZ09-_.~"},
           {"a+b&c=d/e?f", "a%2Bb%26c%3Dd%2Fe%3Ff"},
           {"\xC3\xA9", "%C3%A9"},
           {"", ""},
       }) {
    EXPECT_EQ(formEscape(c.in), c.out) << c.in;
  }
}

TEST(Url, WithoutTrailingSlashDropsEveryFinalSlash) {
  EXPECT_EQ(withoutTrailingSlash("https://api.pixmora.com"), "https://api.pixmora.com");
  EXPECT_EQ(withoutTrailingSlash("https://api.pixmora.com/"), "https://api.pixmora.com");
  // The whole run of final slashes goes, while those inside the URL stay.
  EXPECT_EQ(withoutTrailingSlash("http://127.0.0.1:8080/v1//"), "http://127.0.0.1:8080/v1");
  EXPECT_EQ(withoutTrailingSlash("https://api.pixmora.com/v1/a"), "https://api.pixmora.com/v1/a");
  EXPECT_EQ(withoutTrailingSlash(""), "");
}

TEST(Url, EncodeFormSortsKeysByByte) {
  EXPECT_EQ(encodeForm({{"state", "s"},
                        {"scope", "user images"},
                        {"response_type", "code"},
                        {"redirect_uri", "http://127.0.0.1:5431"},
                        {"client_id", "hpmhjhtomlulam7"}}),
            "client_id=hpmhjhtomlulam7&redirect_uri=http%3A%2F%2F127.0.0.1%3A5431"
            "&response_type=code&scope=user+images&state=s");
  // Byte order puts upper case first, so "B" (0x42) comes before "a" (0x61), whatever order the
  // pairs were given in.
  EXPECT_EQ(encodeForm({{"b", "2"}, {"a", "1"}, {"B", "3"}}), "B=3&a=1&b=2");
  EXPECT_EQ(encodeForm({}), "");
}

TEST(Url, ParseTakesAnAbsoluteUrlApart) {
  auto url = parseUrl("HTTP://User:pw@Example.COM:8080/a/b?access_token=secret#f");
  ASSERT_TRUE(url.has_value()) << url.error().message();
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8080);
  // The redacted form drops the user, the password, the query and the fragment, any of which may
  // hold a secret.
  EXPECT_EQ(url->redacted, "http://example.com:8080/a/b");
  EXPECT_EQ(url->authority(), "example.com:8080");

  auto https = parseUrl("https://api.pixmora.com/media;user=u1");
  ASSERT_TRUE(https.has_value());
  // The port is filled in from the scheme, but the redacted text does not show it. A part after a
  // semicolon belongs to the path and is kept.
  EXPECT_EQ(https->port, 443);
  EXPECT_EQ(https->redacted, "https://api.pixmora.com/media;user=u1");
}

TEST(Url, ParseErrorsNameTheUrlWithoutItsQuery) {
  // The space makes the host invalid, so the query has to be cut from the message even though
  // parsing failed.
  auto url = parseUrl("http://exa mple.com/x?access_token=secret");
  ASSERT_FALSE(url.has_value());
  EXPECT_TRUE(url.error().message().starts_with("invalid URL \"http://exa mple.com/x\": ")) << url.error().message();
  EXPECT_EQ(url.error().message().find("secret"), std::string::npos);
  EXPECT_FALSE(parseUrl("/relative/path").has_value());
}

TEST(Url, ResolveFollowsAbsoluteAndRelativeReferences) {
  // "d" replaces the last segment, "b", while "/c" replaces the whole path. The base's query is
  // not carried over.
  Url base = *parseUrl("http://127.0.0.1:8000/a/b?x=1");
  EXPECT_EQ(resolveUrl(base, "/c")->text, "http://127.0.0.1:8000/c");
  EXPECT_EQ(resolveUrl(base, "d")->text, "http://127.0.0.1:8000/a/d");
  EXPECT_EQ(resolveUrl(base, "http://127.0.0.2:9000/e")->text, "http://127.0.0.2:9000/e");
}

TEST(Url, LoopbackHosts) {
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "[::1]"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (const char* host : {"128.0.0.1", "10.0.0.1", "localhost.example.com", "example.com", "[::2]", ""}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

TEST(Url, AuthorizationStaysOnTheSameHostPortOrSubdomain) {
  struct Case {
    const char* from;
    const char* to;
    bool keep;
  };
  // The direction matters: example.com may pass credentials down to cdn.example.com, but not the
  // other way. A subdomain needs a dot before the parent name, which rules out badexample.com, and
  // an IP address has no subdomains. An explicit 443 equals the https default, while plain http
  // means port 80 and is refused.
  for (const Case& c : std::vector<Case>{
           {"https://example.com/a", "https://example.com/b", true},
           {"https://example.com/a", "https://EXAMPLE.com:443/b", true},
           {"https://example.com/a", "https://cdn.example.com/b", true},
           {"https://example.com/a", "https://example.com:8443/b", false},
           {"https://example.com/a", "http://example.com/b", false},
           {"https://example.com/a", "https://badexample.com/b", false},
           {"https://cdn.example.com/a", "https://example.com/b", false},
           {"http://127.0.0.1:80/a", "http://x.127.0.0.1:80/b", false},
           {"http://127.0.0.1:80/a", "http://127.0.0.2:80/b", false},
       }) {
    EXPECT_EQ(sameOrSubdomain(*parseUrl(c.from), *parseUrl(c.to)), c.keep) << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace pixmora
