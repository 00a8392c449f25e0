// The API host's side of the stand-in service: the user, the quota, the
// media count and listing pages, and directories; and the bearer token check
// every API request but /my/user passes.
#include <algorithm>
#include <cctype>

#include "devserver/server_impl.h"
#include "devserver/url_coding.h"

namespace pixmora::devserver {

namespace {

std::string upper(std::string text) {
  // The cast matters: std::toupper is undefined for negative values, which a plain char holds for
  // non-ASCII bytes where char is signed.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The token of "Authorization: Bearer TOKEN", the scheme in any case; "" when
// there is none.
std::string bearer(const httplib::Request& req) {
  std::string value = req.get_header_value("Authorization");
  // The size test comes first so that a short or absent header is refused before the scheme is
  // compared. "bearer abc" gives "abc"; "Bearer " alone gives "", the same as no token.
  if (value.size() < 7 || upper(value.substr(0, 7)) != "BEARER ") return {};
  return value.substr(7);
}

}  // namespace

// On false the 401 is already written into `res`, so a caller just returns. An empty token is
// refused before tokens.accept sees it; the faults go along because they can limit a token's uses
// and lifetime.
bool Server::Impl::authorised(const httplib::Request& req, httplib::Response& res, const Faults& f) {
  std::string token = bearer(req);
  if (!token.empty() && tokens.accept(token, f)) return true;
  res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
  setError(res, 401, "invalid_token");
  return false;
}

void Server::Impl::user(const httplib::Request& req, httplib::Response& res, const Faults& f,
                        std::optional<FaultAction> mangle) {
  // This endpoint takes its token from the query parameter, not from the Authorization header, so
  // it cannot go through authorised() and its 401 carries no WWW-Authenticate.
  std::string token = req.get_param_value("access_token");
  if (token.empty() || !tokens.accept(token, f)) {
    setError(res, 401, "invalid_token");
    return;
  }
  setJson(res, 200, Json{{"id", options.userId}, {"email", options.email}});
  // The proper answer is set first and then handed to mangleJson together with a variant of wrong
  // types: the id as a number, the email as a list.
  if (mangle) mangleJson(res, *mangle, Json{{"id", 4815162342ULL}, {"email", Json::array({options.email})}});
}

void Server::Impl::quota(const httplib::Request& req, httplib::Response& res, const Faults& f,
                         std::optional<FaultAction> mangle) {
  if (!authorised(req, res, f)) return;
  std::shared_ptr<const Account> account = currentAccount();
  // The total is twice the used bytes plus 1 GiB, so it exceeds the usage even for an empty
  // account: 0 used gives 1073741824, 500 used gives 1073742824.
  setJson(res, 200,
          Json{{"bytes_used", account->totalBytes()}, {"bytes_total", account->totalBytes() * 2 + (1ULL << 30)}});
  if (mangle) mangleJson(res, *mangle, Json{{"bytes_used", std::to_string(account->totalBytes())}});
}

void Server::Impl::count(const Route& r, const httplib::Request& req, httplib::Response& res, const Faults& f,
                         std::optional<FaultAction> mangle) {
  // The token is checked before the user id, so a request without a valid token gets 401 whether
  // or not the user exists.
  if (!authorised(req, res, f)) return;
  if (r.user != options.userId) {
    setError(res, 404, "not_found");
    return;
  }
  res.status = 200;
  // The answer is the X-Total header alone, without a body, so the faults are applied to the text
  // here rather than through mangleJson. With 12 media the header reads "12", "12 files" or
  // "1.5e3", or is left out.
  std::string total = std::to_string(listedCount(*currentAccount(), f));
  if (mangle == FaultAction::MalformedJson) total += " files";
  if (mangle == FaultAction::WrongTypes) total = "1.5e3";
  if (mangle != FaultAction::NoTotal) res.set_header("X-Total", total);
}

// Both count() and listing() take X-Total from here, so they agree for the same account and
// faults. Media are tested one by one rather than subtracting the size of the set, which may name
// ids the account lacks or stand for all media.
std::size_t Server::Impl::listedCount(const Account& account, const Faults& f) const {
  if (f.unlisted.empty()) return account.media().size();
  return static_cast<std::size_t>(
      std::ranges::count_if(account.media(), [&](const Media& m) { return !f.unlisted.contains(m.id); }));
}

// A marker names the position of the next media to list: 100 gives "mk100", or "n&100=+" with hard
// markers. parseMarker() must accept whatever is built here.
std::string Server::Impl::marker(std::size_t position) const {
  return hardMarkers ? "n&" + std::to_string(position) + "=+" : "mk" + std::to_string(position);
}

std::optional<std::size_t> Server::Impl::parseMarker(const Account& account, std::string_view text) const {
  std::string_view prefix = hardMarkers ? "n&" : "mk";
  std::string_view suffix = hardMarkers ? "=+" : "";
  // The `<=` demands at least one character between prefix and suffix, so "mk" alone is no marker
  // and the substr below cannot underflow.
  if (!text.starts_with(prefix) || !text.ends_with(suffix) || text.size() <= prefix.size() + suffix.size())
    return std::nullopt;
  std::string_view digits = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  // Twelve digits at most keep the sum below 10^12, so a 64-bit size_t cannot overflow in the
  // loop.
  if (digits.size() > 12) return std::nullopt;
  std::size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  // A position equal to the number of media is valid: it is the end marker of the last page, and
  // asking for it gives an empty page.
  if (n > account.media().size()) return std::nullopt;
  return n;
}

Json Server::Impl::mediaJson(const Account& account, std::size_t index, const Faults& f) const {
  const Media& m = account.media()[index];
  Json j = Json::object();
  j["id"] = m.id;
  j["directory_id"] = f.directoryCycle.contains(m.id) ? std::string("cycle-a") : m.directoryId;
  j["filename"] = m.filename;
  j["size"] = f.sizeWrong.contains(m.id) ? m.size + 1000 : m.size;
  j["download_url"] = downloadUrl(m.id);
  // An absent sum wins over the other two MD5 faults, which can be combined: the wrong digit is
  // put in first, then the text is capitalised.
  if (!f.md5Absent.contains(m.id)) {
    std::string sum = account.md5(index);
    // Changing the first digit is sure to give a different sum that still looks like one: "0a..."
    // becomes "1a...", "d4..." becomes "04...".
    if (f.md5Wrong.contains(m.id) && !sum.empty()) sum[0] = sum[0] == '0' ? '1' : '0';
    if (f.md5Upper.contains(m.id)) sum = upper(sum);
    j["md5sum"] = sum;
  }
  j["mime_type"] = m.video ? "video/mp4" : "image/jpeg";
  if (m.video) {
    j["video"] = Json{{"transcode", Json{{"playback_url", baseUrl + "/playback/" + formEncode(m.id) + ".m3u8"}}}};
  } else if (index % 2 == 1) {
    j["video"] = nullptr;  // the service sends both forms for photos
  }
  return j;
}

void Server::Impl::listing(const Route& r, const httplib::Request& req, httplib::Response& res, const Faults& f,
                           std::optional<FaultAction> mangle) {
  // Expiry comes before the token check, so the listing request that triggers it is itself
  // answered 401.
  if (faults.expiresTokens(f)) tokens.expireAll();
  if (!authorised(req, res, f)) return;
  if (r.user != options.userId) {
    setError(res, 404, "not_found");
    return;
  }
  // One version of the account answers the whole page, however it is edited meanwhile.
  std::shared_ptr<const Account> account = currentAccount();
  std::size_t start = 0;
  // The raw target is searched because a hard marker holds "&" and "=", at which ordinary
  // parameter parsing would split "n&100=+".
  std::size_t q = req.target.find('?');
  std::string_view query = q == std::string::npos ? std::string_view{} : std::string_view(req.target).substr(q + 1);
  constexpr std::string_view kKey = "after_marker=";
  if (query.starts_with(kKey) || req.has_param("after_marker")) {
    // The marker as it stands in the URL, or percent-decoded.
    std::optional<std::size_t> at;
    if (query.starts_with(kKey)) {
      std::string_view raw = query.substr(kKey.size());
      // The raw text runs to the end of the query, so a hard marker is read whole. An encoded
      // "n%26100%3D%2B" fails here and is read after decoding.
      at = parseMarker(*account, raw);
      if (!at) at = parseMarker(*account, percentDecode(raw, false));
    }
    // This catches a marker that is not the first parameter or is followed by others:
    // "after_marker=mk100&x=1" fails as raw text but parses as the parameter "mk100".
    if (!at) at = parseMarker(*account, req.get_param_value("after_marker"));
    if (!at) {
      setError(res, 400, "invalid_marker");
      return;
    }
    start = *at;
  }
  const auto& media = account->media();
  std::size_t end = std::min<std::size_t>(media.size(), start + options.pageSize);
  // A page answered empty looks like the end of the listing.
  if (options.pageSize > 0 && start < media.size() && faults.emptiesPage(f, start / options.pageSize + 1)) end = start;
  Json page = Json::array();
  for (std::size_t i = start; i < end; ++i) {
    // Unlisted media are passed over, and the page still holds pageSize
    // media when there are that many: an empty page ends the listing.
    if (f.unlisted.contains(media[i].id)) {
      // Moving `end` also moves the end marker. With a page size of 2 and media 0 unlisted, the
      // page holds media 1 and 2 and the next one starts at 3.
      if (end < media.size()) ++end;
      continue;
    }
    page.push_back(mediaJson(*account, i, f));
  }
  // The removal comes after the page is built, and `account` still holds the old version, so this
  // page and its total include the removed media. If it stood before position 100, "mk100" then
  // points at what used to be media 101.
  if (start == 0) {
    if (auto removed = faults.removesAfterFirstPage(f))
      (void)editAccount([&](const Account& a) { return a.withMediaRemoved({*removed}); });
  }
  res.status = 200;
  res.set_header("X-Total", std::to_string(listedCount(*account, f)));
  if (mangle != FaultAction::NoEndMarker) res.set_header("X-End-Marker", marker(end));
  res.set_content(dumpJson(page), std::string(kJsonType));
  if (mangle) {
    Json wrong = page;
    // An empty page has no member to give a wrong type, so an object takes the place of the list.
    if (wrong.empty()) {
      wrong = Json{{"media", Json::array()}};
    } else {
      wrong[0]["size"] = std::to_string(media[start].size);
    }
    mangleJson(res, *mangle, wrong);
  }
}

void Server::Impl::directory(const Route& r, const httplib::Request& req, httplib::Response& res, const Faults& f,
                             std::optional<FaultAction> mangle) {
  if (!authorised(req, res, f)) return;
  if (r.user != options.userId) {
    setError(res, 404, "not_found");
    return;
  }
  std::shared_ptr<const Account> account = currentAccount();
  Json body;
  // These two directories exist only while the fault names some media, and are looked up before
  // the account's own. Each is the other's parent, so a walk upwards from "cycle-a", where
  // mediaJson() puts the media, never reaches a top directory.
  if (!f.directoryCycle.empty() && (r.item == "cycle-a" || r.item == "cycle-b")) {
    bool a = r.item == "cycle-a";
    body = Json{{"id", r.item}, {"name", a ? "loop a" : "loop b"}, {"parent_id", a ? "cycle-b" : "cycle-a"}};
  } else if (const Directory* d = account->findDirectory(r.item)) {
    body = Json{{"id", d->id}, {"name", d->name}, {"parent_id", d->parentId}};
  } else {
    setError(res, 404, "not_found");
    return;
  }
  setJson(res, 200, body);
  if (mangle) mangleJson(res, *mangle, Json{{"id", 7}, {"name", 42}, {"parent_id", false}});
}

}  // namespace pixmora::devserver
