// Downloads from the stand-in service: /files/ID (and /cdn/ID when
// downloads are redirected) with Range, the download faults and the file of
// a folder account; and the playlists of videos.
#include <fcntl.h>

#include <algorithm>
#include <filesystem>

#include "devserver/server_impl.h"
#include "devserver/transport.h"
#include "devserver/url_coding.h"

namespace pixmora::devserver {

std::string Server::Impl::downloadUrl(const std::string& mediaId) const {
  return baseUrl + "/files/" + formEncode(mediaId);
}

std::string Server::Impl::cdnSignature(std::size_t contentIndex) const {
  // Not a secret scheme: it only shows that the URL came from a listing.
  std::uint64_t h = 1469598103934665603ULL;
  for (char c : cdnKey + ":" + std::to_string(contentIndex)) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return std::to_string(h);
}

void Server::Impl::download(const Route& r, const httplib::Request& req, httplib::Response& res, const Faults& f,
                            bool cdn, const std::optional<EndpointFault>& hit, LoggedRequest& entry) {
  // The transfer keeps this version of the account, however it is edited meanwhile.
  std::shared_ptr<const Account> account = currentAccount();
  std::optional<std::size_t> index = account->findMedia(r.item);
  if (cdn) {
    if (!index || req.get_param_value("sig") != cdnSignature(account->contentIndex(*index))) {
      setError(res, 403, "forbidden");
      return;
    }
  } else if (!authorised(req, res, f)) {
    return;
  }
  if (!index || f.missing.contains(r.item)) {
    setError(res, 404, "not_found");
    return;
  }
  if (!cdn && f.downloadRedirect) {
    res.set_redirect(scheme + "://localhost:" + std::to_string(boundPort) + "/cdn/" + formEncode(r.item) +
                         "?sig=" + cdnSignature(account->contentIndex(*index)),
                     302);
    return;
  }
  const Media& m = account->media()[*index];
  // The ETag names the media by its place in the account as built, which
  // any id keeps within a quoted string and an edit of the account leaves
  // as it is: the bytes are the same.
  std::string etag;
  if (!f.downloadEtag.empty()) {
    etag = "\"" + f.downloadEtag + "-" + std::to_string(account->contentIndex(*index)) + "\"";
    res.set_header("ETag", etag);
  }
  // A Range request under an If-Range that is not the file's ETag (strong
  // comparison: a weak tag never matches) asks for the whole file.
  bool rangeHonoured = !req.ranges.empty() && !f.ignoreRange &&
                       (!req.has_header("If-Range") || (!etag.empty() && req.get_header_value("If-Range") == etag));
  // 206 for a Range request: the library then sends the range alone.
  res.status = rangeHonoured ? 206 : 200;
  entry.bodyBytes = m.size;
  if (rangeHonoured && req.ranges.size() == 1) {
    auto [from, to] = req.ranges.front();
    std::uint64_t first = from >= 0 ? static_cast<std::uint64_t>(from)
                                    : m.size - std::min<std::uint64_t>(m.size, static_cast<std::uint64_t>(to));
    std::uint64_t end =
        from >= 0 && to >= 0 ? std::min<std::uint64_t>(m.size, static_cast<std::uint64_t>(to) + 1) : m.size;
    entry.bodyBytes = end > first ? end - first : 0;
  }
  if (m.size == 0) {
    res.set_content("", "application/octet-stream");
    return;
  }
  Transfer transfer;
  transfer.account = account;
  transfer.index = *index;
  transfer.size = m.size;
  transfer.rate = f.rateLimit;
  transfer.stopping = &stopping;
  if (f.cutMedia.contains(m.id)) transfer.cutAfter = f.cutAfter;
  // A Range request is answered 206 from its first byte (the HTTP library
  // cuts the body); offsets below count from the start of the file.
  if (!rangeHonoured && !req.ranges.empty()) {
    // A service that knows no ranges, or a file that is not the one the
    // client holds the start of: the library must not cut the body.
    const_cast<httplib::Request&>(req).ranges.clear();
  }
  std::uint64_t first = 0;
  if (!req.ranges.empty() && req.ranges.front().first > 0) first = static_cast<std::uint64_t>(req.ranges.front().first);
  if (hit && hit->action == FaultAction::Cut) transfer.cutAfter = first + hit->bytes;
  if (hit && hit->action == FaultAction::Reset) {
    transfer.cutAfter = first + hit->bytes;
    transfer.reset = true;
  }
  if (hit && hit->action == FaultAction::Stall) transfer.stallAt = first + hit->bytes;
  if (std::filesystem::path source = account->sourcePath(*index); !source.empty()) {
    transfer.fd = std::make_shared<FileDescriptor>(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (transfer.fd->get() < 0) {
      setError(res, 404, "not_found");
      return;
    }
  }
  serveTransfer(res, std::move(transfer), m.video ? "video/mp4" : "image/jpeg");
}

void Server::Impl::playback(const Route& r, const httplib::Request& req, httplib::Response& res, const Faults& f) {
  if (!authorised(req, res, f)) return;
  std::shared_ptr<const Account> account = currentAccount();
  std::optional<std::size_t> index = account->findMedia(r.item);
  if (!index || !account->media()[*index].video) {
    setError(res, 404, "not_found");
    return;
  }
  res.status = 200;
  res.set_content("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ENDLIST\n", "application/vnd.apple.mpegurl");
}

}  // namespace pixmora::devserver
