/*
 * Maps a path to an endpoint by comparing it with fixed texts and prefixes, and cuts user and item
 * out of what follows. A path that fits none stays Unknown. The method matters here only for
 * telling a count from a listing; whether it is allowed is asked separately, with the endpoint
 * found.
 */
#include "devserver/route.h"

namespace pixmora::devserver {

Route Route::of(const httplib::Request& req) {
  const std::string& path = req.path;
  Route r;
  auto rest = [&](std::string_view prefix) { return path.substr(prefix.size()); };
  if (path.starts_with("/_devserver/")) {
    r.control = true;
    r.item = rest("/_devserver/");
  } else if (path == "/") {
    r.endpoint = Endpoint::Authorize;
  } else if (path == "/logout") {
    r.endpoint = Endpoint::Logout;
  } else if (path == "/token") {
    r.endpoint = Endpoint::Token;
  } else if (path == "/my/user") {
    r.endpoint = Endpoint::User;
  } else if (path == "/my/quota") {
    r.endpoint = Endpoint::Quota;
  } else if (path.starts_with("/media;user=")) {
    r.endpoint = req.method == "HEAD" ? Endpoint::Count : Endpoint::Media;
    r.user = rest("/media;user=");
  } else if (path.starts_with("/directories/")) {
    std::string tail = rest("/directories/");
    std::size_t slash = tail.find('/');
    // "u1/d1/x" gives user "u1" and item "d1/x"; without a slash in the tail the endpoint stays
    // Unknown.
    if (slash != std::string::npos) {
      r.endpoint = Endpoint::Directory;
      r.user = tail.substr(0, slash);
      r.item = tail.substr(slash + 1);
    }
  } else if (path.starts_with("/files/")) {
    r.endpoint = Endpoint::Download;
    r.item = rest("/files/");
  } else if (path.starts_with("/cdn/")) {
    r.endpoint = Endpoint::Cdn;
    r.item = rest("/cdn/");
  } else if (path.starts_with("/playback/") && path.ends_with(".m3u8")) {
    r.endpoint = Endpoint::Playback;
    // 10 is the length of "/playback/" and 5 that of ".m3u8": "/playback/m1.m3u8" has 17
    // characters, so 2 are kept, "m1".
    r.item = path.substr(10, path.size() - 10 - 5);
  }
  return r;
}

bool methodAllowed(Endpoint endpoint, const std::string& method) {
  switch (endpoint) {
    case Endpoint::Token:
      return method == "POST";
    case Endpoint::Unknown:
      // Any method passes, so that an unknown path is answered 404 and not 405.
      return true;
    default:
      return method == "GET" || method == "HEAD";
  }
}

std::string_view allowHeader(Endpoint endpoint) { return endpoint == Endpoint::Token ? "POST" : "GET, HEAD"; }

}  // namespace pixmora::devserver
