/*
 * Checks the rules by which the page's addresses are served, each as a table of inputs and
 * expected answers. One function picks a content type from a path, one decides whether an address
 * belongs to the page, and one turns an address into a resource path or refuses it with nullopt.
 * They are called directly, with no window or shared state, so the tests can run in any order.
 */
#include "shell/page_scheme.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pixmora::page {
namespace {

// Only the ending of the last path segment counts, in either case: "/icon.PNG" is a PNG, but
// "/dir.js/file" has no ending and gets the general binary type, as does the unknown ".gz".
TEST(PageScheme, MimeTypesOfThePageFiles) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html"},
      {"/assets/index.js", "text/javascript"},
      {"/assets/chunk.mjs", "text/javascript"},
      {"/assets/index.css", "text/css"},
      {"/assets/montserrat-latin-400-normal.woff2", "font/woff2"},
      {"/assets/montserrat-latin-400-normal.woff", "font/woff"},
      {"/logo.svg", "image/svg+xml"},
      {"/icon.PNG", "image/png"},
      {"/data.json", "application/json"},
      {"/README", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mimeTypeFor(path), type) << path;
}

TEST(PageScheme, OnlyThePagesOwnAddressesArePageAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"pixmora://app/index.html", true},
      {"pixmora://app/", true},
      {"pixmora://app", true},
      {"pixmora://app#top", true},
      {"pixmora://application/index.html", false},
      {"pixmora://app:80/index.html", false},
      {"pixmora://other/index.html", false},
      {"https://app/index.html", false},
      {"http://127.0.0.1:8080/", false},
      {"about:blank", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(isPageUri(uri), expected) << uri;
}

// Only an empty path or "/" stands for index.html; "assets/" is refused. Query and fragment are
// dropped and escapes decoded, so "%20" becomes a space and "%2e%2e" is refused just like "..".
TEST(PageScheme, AddressesMapToResourcesBelowTheRoot) {
  const std::string root = "/com/pixmora/exporter/page";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"pixmora://app/index.html", root + "/index.html"},
      {"pixmora://app/", root + "/index.html"},
      {"pixmora://app", root + "/index.html"},
      {"pixmora://app/assets/index.js?v=1#x", root + "/assets/index.js"},
      {"pixmora://app/assets/my%20font.woff2", root + "/assets/my font.woff2"},
      {"pixmora://app/../secret", std::nullopt},
      {"pixmora://app/assets/./index.js", std::nullopt},
      {"pixmora://app/assets/%2e%2e/x", std::nullopt},
      {"pixmora://app/assets//index.js", std::nullopt},
      {"pixmora://app/assets/", std::nullopt},
      {"pixmora://app/a%5Cb", std::nullopt},
      {"pixmora://app/a%00b", std::nullopt},
      {"pixmora://app/a%zz", std::nullopt},
      {"pixmora://app/a%4", std::nullopt},
      {"pixmora://other/index.html", std::nullopt},
      {"https://example.com/index.html", std::nullopt},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(resourcePathFor(root, uri), expected) << uri;
}

}  // namespace
}  // namespace pixmora::page
