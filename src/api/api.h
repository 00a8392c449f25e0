// API: typed access to the Pixmora service's API host.
//
// Forms the URLs (with the ":userid" placeholder that the authorised Client
// fills in), checks each answer's status and decodes its body. Holds no
// state of its own: any thread may call it at the same time as any other.
// The Client it wraps must outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/errors.h"
#include "auth/client.h"
#include "common/context.h"
#include "common/error.h"
#include "net/http_client.h"

namespace pixmora {
namespace api {

struct Transcode {
  std::string PlaybackURL;
  bool operator==(const Transcode&) const = default;
};

struct Video {
  api::Transcode Transcode;
  bool operator==(const Video&) const = default;
};

// One media as the service lists it.
struct Media {
  std::string ID;
  std::string DirectoryID;
  std::string Filename;
  int64_t Size = 0;
  std::string DownloadURL;
  std::string MD5Sum;
  api::Video Video;
  bool operator==(const Media&) const = default;
};

struct Directory {
  std::string ID;
  std::string Name;
  std::string ParentID;  // empty for a directory at the top
};

struct MediaPage {
  std::vector<Media> media;
  std::string nextMarker;  // "X-End-Marker" of the answer
};

// Decoders, shared with tests: one JSON value from the start of the body.
// A media page is read by a MediaPageDecoder, fed the whole text at once.
Result<std::vector<Media>> decodeMediaPage(std::string_view body);
Result<Directory> decodeDirectory(std::string_view body);
Result<int64_t> decodeQuota(std::string_view body);
// A base-10 integer: an optional sign, digits, nothing else, within 64 bits.
Result<int64_t> parseInt64(std::string_view text);
// The count's "X-Total": parseInt64's rules, and not below zero
// ("parsing \"-3\": negative count").
Result<int64_t> decodeMediaCount(std::string_view header);
// A page's "X-End-Marker", ready to be put after "after_marker=": a marker
// of visible ASCII stands as it is (the service's own markers address its
// own pages); any other byte, and "#", is percent-encoded so that the
// marker stays inside the query. Blank (empty or white space alone) is an
// error, "the listing page has no X-End-Marker", for a page that is not the
// last: the caller asks only while pages hold media.
Result<std::string> decodeEndMarker(std::string_view header);

}  // namespace api

class API {
 public:
  // `baseUrl` is the API host with its scheme, e.g. "https://api.pixmora.com".
  // `baseUrl` with or without a trailing "/".
  API(Client& client, std::string baseUrl);

  Result<int64_t> GetMediaCount(const Context& ctx);
  Result<int64_t> GetQuota(const Context& ctx);
  Result<api::Directory> GetDirectory(const Context& ctx, const std::string& id);
  // One page of the listing; the empty marker asks for the first page. A
  // page that holds media always comes with the marker of the next one.
  Result<api::MediaPage> GetMedia(const Context& ctx, const std::string& marker);
  // Streams the media's bytes into `sink`, tried once. ErrNotFound itself
  // on a 404; "unexpected status code: 503 Service Unavailable" on any
  // other status but 200.
  Result<void> DownloadMedia(const Context& ctx, const std::string& url, BodySink& sink);
  // One attempt at a media's bytes with `headers` added (a Range, say):
  // gives the answer's head; `chooseSink` picks where its body goes.
  Result<HttpResponseHead> StreamMedia(const Context& ctx, const std::string& url, const HttpHeaders& headers,
                                       const HttpClient::SinkChooser& chooseSink);
  // How requests to the service are tried again.
  const Retrier& retrier() const { return client_.retrier(); }

 private:
  Result<HttpResponse> get(const Context& ctx, const std::string& path);
  Client& client_;
  std::string baseUrl_;
};

}  // namespace pixmora
