// The page's own address space: "pixmora://app/<path>", answered from the
// files compiled into the program as GResources below a root such as
// "/com/pixmora/exporter/page".
//
// Nothing else is ever loaded: every answer carries a Content-Security-Policy
// that allows only this scheme (plus inline styles and data: images/fonts,
// which never touch the network), and the Shell refuses navigation to any
// address outside it. The request handler runs on the GTK main thread; the
// helpers are pure and safe anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace pixmora::page {

inline constexpr const char* kScheme = "pixmora";
inline constexpr const char* kStartUri = "pixmora://app/index.html";

// Sent with every answer of the scheme.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self' pixmora:; script-src 'self' pixmora:; "
    "style-src 'self' pixmora: 'unsafe-inline'; img-src 'self' pixmora: data: blob:; "
    "font-src 'self' pixmora: data:; connect-src 'self' pixmora:; media-src 'none'; "
    "object-src 'none'; worker-src 'none'; frame-src 'none'; base-uri 'none'; "
    "form-action 'none'";

// The MIME type of a page file by its extension; application/octet-stream
// when unknown.
std::string_view mimeTypeFor(std::string_view path);

// True for addresses of the page itself: "pixmora://app" and below.
bool isPageUri(std::string_view uri);

// The resource path that answers `uri`, below `root`, or nothing when the
// address is not one of the page's (another host, "." or ".." segments,
// empty segments, backslashes). "/" stands for "/index.html"; a query or
// fragment is ignored.
std::optional<std::string> resourcePathFor(std::string_view root, std::string_view uri);

// Answers one request of the scheme from the resources below `root`: the
// file with its MIME type and the policy, or a 404 page.
void serve(WebKitURISchemeRequest* request, const std::string& root);

}  // namespace pixmora::page
