// URL helpers of the platform layer: parsing and resolving (over libcurl's
// URL parser), form and query encoding, and the checks that decide where a
// secret may travel.
//
// Pure functions, safe from any thread. Nothing here touches the network.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pixmora {

// An absolute URL taken apart. Only what the HTTP layer looks at.
struct Url {
  std::string text;    // the whole URL, normalised by the parser
  std::string scheme;  // lower case: "http", "https", ...
  std::string host;    // lower case; an IPv6 address keeps its brackets
  int port = 0;        // the explicit port, or the scheme's default

  // "scheme://host:port/path": no user info and no query, both of which may
  // hold secrets. Used in error texts.
  std::string redacted;

  // "host:port", the unit that the Authorization header is bound to.
  std::string authority() const { return host + ":" + std::to_string(port); }
};

// Parses an absolute URL. Error: `invalid URL "<text without query>": <why>`.
Result<Url> parseUrl(std::string_view text);

// Resolves `reference` (a Location header: absolute, or relative to `base`).
Result<Url> resolveUrl(const Url& base, std::string_view reference);

// localhost, 127.0.0.0/8 or [::1].
bool isLoopbackHost(std::string_view host);

// True when `to` is the same host and port as `from`, or a subdomain of it
// on the same port: where a redirect may carry the Authorization header.
bool sameOrSubdomain(const Url& from, const Url& to);

// Form encoding of one key or value: letters, digits and - _ . ~ stay, a
// space becomes "+", every other byte is %XX with upper-case hex digits.
std::string formEscape(std::string_view text);

// Escapes one path segment: letters, digits and - _ . ~ stay, every other
// byte (a slash, a semicolon, a space) is %XX with upper-case hex digits.
std::string pathEscape(std::string_view text);

// `url` without the "/" it ends with, if any (all of them): a service's
// base URL as settings may give it, ready for "/path" to be appended.
std::string withoutTrailingSlash(std::string url);

// "k1=v1&k2=v2" with the keys in ascending byte order (equal keys keep the
// order given), each side form-escaped.
using FormFields = std::vector<std::pair<std::string, std::string>>;
std::string encodeForm(FormFields fields);

}  // namespace pixmora
