/*
 * Takes URL texts apart with libcurl's parser and writes text back in escaped form. parseUrl and
 * resolveUrl load a handle and pass it to describe, so both yield a Url built the same way.
 * sameOrSubdomain relies on that: it compares hosts byte by byte, which works because describe has
 * put them in lower case.
 */
#include "net/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "common/text.h"

namespace pixmora {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// The part of a URL text that is safe to show: everything before the query.
std::string_view beforeQuery(std::string_view text) { return text.substr(0, std::min(text.find('?'), text.find('#'))); }

Error urlError(std::string_view text, CURLUcode code) {
  return Error("invalid URL \"" + std::string(beforeQuery(text)) + "\": " + curl_url_strerror(code));
}

// Reads one part; an absent part reads as empty.
std::string getPart(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  // libcurl allocated the text, so it goes back through curl_free, even if the copy below throws.
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(raw);
}

Result<Url> describe(CURLU* handle, std::string_view original) {
  Url url;
  url.text = getPart(handle, CURLUPART_URL);
  url.scheme = asciiLowercase(getPart(handle, CURLUPART_SCHEME));
  url.host = asciiLowercase(getPart(handle, CURLUPART_HOST));
  if (url.host.empty()) return std::unexpected(urlError(original, CURLUE_NO_HOST));
  // With this flag a URL that names no port gives its scheme's default, 443 for https. If there is
  // no default either, the text is empty and port becomes 0.
  std::string port = getPart(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  url.port = port.empty() ? 0 : std::stoi(port);
  // Asked again without the flag, so that redacted shows a port only where the URL itself names
  // one.
  std::string explicitPort = getPart(handle, CURLUPART_PORT);
  url.redacted = url.scheme + "://" + url.host + (explicitPort.empty() ? "" : ":" + explicitPort) +
                 getPart(handle, CURLUPART_PATH);
  return url;
}

bool isIpLiteral(std::string_view host) {
  if (host.starts_with('[')) return true;
  in_addr address{};
  return inet_pton(AF_INET, std::string(host).c_str(), &address) == 1;
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  CurlUrl handle(curl_url());
  if (!handle) return std::unexpected(Error("out of memory"));
  CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, std::string(text).c_str(), 0);
  if (code != CURLUE_OK) return std::unexpected(urlError(text, code));
  return describe(handle.get(), text);
}

Result<Url> resolveUrl(const Url& base, std::string_view reference) {
  CurlUrl handle(curl_url());
  if (!handle) return std::unexpected(Error("out of memory"));
  // Setting a URL on a handle that already holds one resolves it against that one, so base must go
  // in first.
  CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, base.text.c_str(), 0);
  if (code == CURLUE_OK) {
    code = curl_url_set(handle.get(), CURLUPART_URL, std::string(reference).c_str(), 0);
  }
  if (code != CURLUE_OK) return std::unexpected(urlError(reference, code));
  return describe(handle.get(), reference);
}

bool isLoopbackHost(std::string_view host) {
  std::string name = asciiLowercase(host);
  if (name == "localhost" || name == "[::1]") return true;
  in_addr address{};
  if (inet_pton(AF_INET, name.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

bool sameOrSubdomain(const Url& from, const Url& to) {
  if (from.port != to.port) return false;
  if (from.host == to.host) return true;
  // A name below an address literal is no subdomain of it.
  if (isIpLiteral(from.host) || isIpLiteral(to.host)) return false;
  // The dot check keeps out names that merely end alike. Against a.test, x.a.test has its dot at
  // index 8 - 6 - 1 = 1 and passes, while xa.test has an x at index 0 and fails.
  return to.host.size() > from.host.size() && to.host.ends_with(from.host) &&
         to.host[to.host.size() - from.host.size() - 1] == '.';
}

namespace {

std::string escape(std::string_view text, bool spaceAsPlus) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      appendPercentEscape(out, c);
    }
  }
  return out;
}

}  // namespace

std::string formEscape(std::string_view text) { return escape(text, true); }

std::string withoutTrailingSlash(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::string pathEscape(std::string_view text) { return escape(text, false); }

std::string encodeForm(FormFields fields) {
  std::ranges::stable_sort(fields, {}, &FormFields::value_type::first);
  std::string out;
  for (const auto& [key, value] : fields) {
    // Each field adds at least its "=", so out is empty only before the first one, even when a key
    // and its value are both empty.
    if (!out.empty()) out += '&';
    out += formEscape(key);
    out += '=';
    out += formEscape(value);
  }
  return out;
}

}  // namespace pixmora
