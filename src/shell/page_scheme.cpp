/*
 * Turns a request for a page address into a response built from compiled-in resources. serve()
 * passes the address to resourcePathFor(), which reduces it to a checked resource path, looks that
 * path up and hands the bytes to finish(). Refused addresses and absent files go through finish()
 * too, so a 404 carries the same headers as a page file. isPageUri() and resourcePathFor() both
 * rest on pathOf(), so they agree on which addresses belong to the page.
 */
#include "shell/page_scheme.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <array>
#include <utility>

#include "common/text.h"
#include "shell/gobject_ptr.h"

namespace pixmora::page {
namespace {

constexpr std::string_view kPagePrefix = "pixmora://app";

// The part of a page address after the host: "" or "/...", without query
// or fragment; nothing when `uri` is not a page address.
std::optional<std::string_view> pathOf(std::string_view uri) {
  if (!uri.starts_with(kPagePrefix)) return std::nullopt;
  std::string_view rest = uri.substr(kPagePrefix.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
    return std::nullopt;  // "pixmora://application/..." or a port
  }
  return rest.substr(0, rest.find_first_of("?#"));
}

void finish(WebKitURISchemeRequest* request, GBytes* body, guint status, const char* reason,
            std::string_view contentType) {
  // The stream takes its own reference to the bytes, so the caller may drop its own once this
  // function returns.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  std::string type(contentType);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // The response takes over the headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

std::string_view mimeTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".txt", "text/plain"},
  }};
  // Only the last segment is searched for a dot: "/v1.2/readme" has no extension, while
  // "/app.min.js" yields ".js".
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view extension = name.substr(dot);
  for (const auto& [known, type] : kTypes) {
    if (equalsIgnoreCase(extension, known)) return type;
  }
  return "application/octet-stream";
}

bool isPageUri(std::string_view uri) { return pathOf(uri).has_value(); }

std::optional<std::string> resourcePathFor(std::string_view root, std::string_view uri) {
  auto raw = pathOf(uri);
  if (!raw) return std::nullopt;
  // Decoding comes before the segment checks, so an encoded ".." is refused like a plain one, and
  // after the query is cut off, so "%3F" stays part of a file name.
  auto path = percentDecoded(*raw);
  if (!path) return std::nullopt;
  if (path->empty() || *path == "/") *path = "/index.html";
  // Every segment a plain name: GResource paths do not resolve ".." and a
  // request that tries is not one of ours.
  std::string_view rest(*path);
  // The path starts with "/" here: pathOf() returns nothing else but "", which was replaced above.
  rest.remove_prefix(1);
  while (true) {
    std::size_t end = rest.find('/');
    std::string_view segment = rest.substr(0, end);
    // The explicit length 2 keeps the NUL in the search set; a NUL let through would cut the path
    // short at c_str() in serve(). A trailing slash leaves an empty last segment, so "/fonts/" is
    // refused.
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
      return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::string(root) + *path;
}

void serve(WebKitURISchemeRequest* request, const std::string& root) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = resourcePathFor(root, uri ? uri : "");
  GBytes* found = nullptr;
  if (path) {
    found = g_resources_lookup_data(path->c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
  if (!found) {
    static constexpr char kNotFound[] = "not found\n";
    // The size leaves out the terminating NUL, giving 10 bytes. The bytes are not copied, hence
    // the static array.
    GBytes* body = g_bytes_new_static(kNotFound, sizeof kNotFound - 1);
    finish(request, body, 404, "Not Found", "text/plain");
    g_bytes_unref(body);
    return;
  }
  finish(request, found, 200, "OK", mimeTypeFor(*path));
  g_bytes_unref(found);
}

}  // namespace pixmora::page
