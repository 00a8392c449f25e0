/*
 * Turns the media service's HTTP answers into checked values. The decode functions each read one
 * body or header and touch no network, while most API methods build a URL under the base address,
 * send it through the client and hand a 200 answer to the matching decoder. Failures come back as
 * the error side of a Result, and the first one ends the call. A listing is walked by passing the
 * marker returned with one page into the request for the next, until an empty page.
 */
#include "api/api.h"

#include <charconv>

#include "api/field_bounds.h"
#include "api/media_page_decoder.h"
#include "common/json_read.h"
#include "net/url.h"
#include "common/text.h"

namespace pixmora {
namespace api {
// Feeds the body as a single write to the decoder that GetMedia fills piece by piece, so both
// routes apply the same rules.
Result<std::vector<Media>> decodeMediaPage(std::string_view body) {
  MediaPageDecoder decoder;
  PIXMORA_CHECK(decoder.write(std::as_bytes(std::span(body))));
  return decoder.finish();
}

Result<Directory> decodeDirectory(std::string_view body) {
  auto value = PIXMORA_TRY(json::parse(body, /*wholeText=*/false));
  PIXMORA_CHECK(json::expectObject(value, "directory"));
  Directory directory;
  PIXMORA_CHECK(json::readString(value, "id", directory.ID));
  PIXMORA_CHECK(json::readString(value, "name", directory.Name));
  PIXMORA_CHECK(json::readString(value, "parent_id", directory.ParentID));
  // An over-long text fails the whole record; it is not cut to fit.
  PIXMORA_CHECK(checkBound("directory id", directory.ID, kMostTextBytes));
  PIXMORA_CHECK(checkBound("folder name", directory.Name, kMostTextBytes));
  PIXMORA_CHECK(checkBound("parent directory id", directory.ParentID, kMostTextBytes));
  return directory;
}

Result<int64_t> decodeQuota(std::string_view body) {
  auto value = PIXMORA_TRY(json::parse(body, /*wholeText=*/false));
  PIXMORA_CHECK(json::expectObject(value, "quota"));
  int64_t bytesUsed = 0;
  PIXMORA_CHECK(json::readInt64(value, "bytes_used", bytesUsed));
  if (bytesUsed < 0) {
    return std::unexpected(Error("cannot read \"bytes_used\": " + std::to_string(bytesUsed) + " is negative"));
  }
  return bytesUsed;
}

// Takes one optional sign and then decimal digits only: "+007" gives 7, while "", "+-5" and " 5"
// are invalid syntax.
Result<int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  // Checked first because from_chars stops quietly at the first foreign character and would read
  // "12ab" as 12. It also ensures that text is not empty when front() is read below.
  bool allDigits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  int64_t value = 0;
  if (allDigits) {
    // from_chars takes a leading '-' but not a '+'.
    std::string_view number = text.front() == '+' ? text.substr(1) : text;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec == std::errc() && end == number.data() + number.size()) return value;
    // All digits but too large, such as 9223372036854775808, one above the int64_t maximum.
    if (ec == std::errc::result_out_of_range) {
      return std::unexpected(Error("parsing \"" + std::string(text) + "\": value out of range"));
    }
  }
  return std::unexpected(Error("parsing \"" + std::string(text) + "\": invalid syntax"));
}

Result<int64_t> decodeMediaCount(std::string_view header) {
  int64_t count = PIXMORA_TRY(parseInt64(header));
  // Tests the value, not the sign, so "-0" passes as 0.
  if (count < 0) return std::unexpected(Error("parsing \"" + std::string(header) + "\": negative count"));
  return count;
}

Result<std::string> decodeEndMarker(std::string_view header) {
  if (header.find_first_not_of(" \t") == std::string_view::npos) {
    return std::unexpected(Error("the listing page has no X-End-Marker"));
  }
  // The bound applies to the raw header; escaping can make the result up to three times as long.
  PIXMORA_CHECK(checkBound("listing marker", header, kMostTextBytes));
  std::string marker;
  marker.reserve(header.size());
  for (unsigned char c : header) {
    // A "#" would start a fragment and cut the query short. "%" passes untouched, so an escape
    // already present is not escaped twice: "a b#" becomes "a%20b%23", and "a%20b" stays as it is.
    if (c > ' ' && c < 0x7F && c != '#') {
      marker.push_back(static_cast<char>(c));
    } else {
      appendPercentEscape(marker, c);
    }
  }
  return marker;
}

}  // namespace api

// Any status but 200 becomes an error here, so callers decode the body without checking it again.
Result<HttpResponse> API::get(const Context& ctx, const std::string& path) {
  auto response = PIXMORA_TRY(client_.Get(ctx, baseUrl_ + path));
  if (response.status != 200) return std::unexpected(unexpectedStatusError(response));
  return response;
}

Result<int64_t> API::GetMediaCount(const Context& ctx) {
  // HEAD is enough, as the count travels in a header. get() sends a GET, hence the separate status
  // check.
  auto response = PIXMORA_TRY(client_.Head(ctx, baseUrl_ + "/media;user=:userid"));
  if (response.status != 200) return std::unexpected(unexpectedStatusError(response));
  return api::decodeMediaCount(response.header("X-Total"));
}

// Paths begin with "/", so a trailing slash kept on the base would double it.
API::API(Client& client, std::string baseUrl) : client_(client), baseUrl_(withoutTrailingSlash(std::move(baseUrl))) {}

Result<int64_t> API::GetQuota(const Context& ctx) {
  auto response = PIXMORA_TRY(get(ctx, "/my/quota"));
  return api::decodeQuota(response.body);
}

Result<api::Directory> API::GetDirectory(const Context& ctx, const std::string& id) {
  // The id is escaped: whatever the service calls a directory, it stays one
  // path segment, and never a query, a step up or the user id's placeholder.
  auto response = PIXMORA_TRY(get(ctx, "/directories/:userid/" + pathEscape(id)));
  return api::decodeDirectory(response.body);
}

Result<api::MediaPage> API::GetMedia(const Context& ctx, const std::string& marker) {
  std::string path = "/media;user=:userid";
  // The marker goes in as it stands and must already be escaped, as decodeEndMarker leaves it.
  // Escaping it again would turn "%20" into "%2520". An empty marker asks for the first page.
  if (!marker.empty()) path += "?after_marker=" + marker;
  std::string url = baseUrl_ + path;
  // A page that failed part way is asked for again whole, into a fresh
  // decoder: what the first attempt decoded is dropped with it.
  return client_.retrier().run(ctx, "GET " + redactedUrl(url),
                               [&](std::optional<std::chrono::milliseconds>& retryAfter) -> Result<api::MediaPage> {
                                 // A page of a thousand media is decoded as it arrives, never held whole.
                                 MediaPageDecoder decoder;
                                 auto head = PIXMORA_TRY(client_.Stream(ctx, url, decoder));
                                 // Looked at before finish(), so a refused request is reported by
                                 // its status and not as an undecodable page.
                                 if (head.status != 200) {
                                   retryAfter = parseRetryAfter(head.header("Retry-After"));
                                   return std::unexpected(unexpectedStatusError(head));
                                 }
                                 auto media = PIXMORA_TRY(decoder.finish());
                                 // Kept as a Result, not unwrapped at once, because whether a
                                 // missing marker is an error depends on the page being empty.
                                 auto next = api::decodeEndMarker(head.header("X-End-Marker"));
                                 // The last page, empty, needs no marker; any other without one would
                                 // have the listing start over with the first page, for ever.
                                 if (media.empty()) return api::MediaPage{{}, next.value_or("")};
                                 if (!next) return std::unexpected(next.error());
                                 return api::MediaPage{std::move(media), std::move(*next)};
                               });
}

// Takes a complete URL, without the base address, and leaves the status for the caller to judge
// from the returned head.
Result<HttpResponseHead> API::StreamMedia(const Context& ctx, const std::string& url, const HttpHeaders& headers,
                                          const HttpClient::SinkChooser& chooseSink) {
  return client_.StreamWith(ctx, url, headers, chooseSink);
}

Result<void> API::DownloadMedia(const Context& ctx, const std::string& url, BodySink& sink) {
  auto head = PIXMORA_TRY(client_.Stream(ctx, url, sink));
  // A missing file gets its own error value, so callers can tell it from other failures.
  if (head.status == 404) return std::unexpected(ErrNotFound);
  if (head.status != 200) return std::unexpected(Error("unexpected status code: " + head.statusText()));
  return {};
}

}  // namespace pixmora
