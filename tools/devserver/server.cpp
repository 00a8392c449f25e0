// The stand-in service's HTTP side: routing, sign-in, the API, downloads,
// faults and the request log.
#include <fcntl.h>
#include <httplib.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "devserver/devserver.h"
#include "devserver/tls.h"
#include "devserver/transport.h"
#include "net/listening_thread.h"

namespace pixmora::devserver {

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = std::size_t{1} << 20;  // bytes per write of a download
constexpr std::string_view kJson = "application/json";

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // The system's random source failed: fall back to the clock and a
    // counter, still unique within this process.
    static std::atomic<std::uint64_t> counter = 0;
    std::uint64_t x = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
                      (counter.fetch_add(1) * 0x9e3779b97f4a7c15ULL);
    for (unsigned char& c : raw) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      c = static_cast<unsigned char>(x >> 56);
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string randomUuid() {
  std::string h = randomHex(16);
  h[12] = '4';
  h[16] = "89ab"[h[16] % 4];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20, 12);
}

// Form encoding: letters, digits and - _ . ~ stay, a space becomes "+",
// every other byte %XX with upper-case digits.
std::string formEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plus_is_space` for form bodies. A "%" that does not
// start an escape stays as it is.
std::string percentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    fields.emplace_back(percentDecode(key, true), percentDecode(value, true));
  }
  return fields;
}

const std::string* formValue(const std::vector<std::pair<std::string, std::string>>& form, std::string_view key) {
  for (const auto& [k, v] : form)
    if (k == key) return &v;
  return nullptr;
}

bool validRedirect(const std::string& uri) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!uri.starts_with(kPrefix)) return false;
  std::string_view port = std::string_view(uri).substr(kPrefix.size());
  for (int p : kRedirectPorts)
    if (port == std::to_string(p)) return true;
  return false;
}

std::string dumpJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

void setJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dumpJson(body), std::string(kJson));
}

void setError(httplib::Response& res, int status, std::string_view error) {
  setJson(res, status, json{{"error", error}});
}

// What a request asks for, read from its method and path.
struct Route {
  Endpoint endpoint = Endpoint::Unknown;
  std::string user;  // /media;user=USER, /directories/USER/...
  std::string item;  // directory id or media id
  bool control = false;
};

Route route(const httplib::Request& req) {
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
    r.item = path.substr(10, path.size() - 10 - 5);
  }
  return r;
}

// Which methods each endpoint answers.
bool methodAllowed(Endpoint endpoint, const std::string& method) {
  switch (endpoint) {
    case Endpoint::Token:
      return method == "POST";
    case Endpoint::Unknown:
      return true;
    default:
      return method == "GET" || method == "HEAD";
  }
}

std::string_view allowHeader(Endpoint endpoint) { return endpoint == Endpoint::Token ? "POST" : "GET, HEAD"; }

// Turns a JSON answer into the requested kind of bad answer.
void mangleJson(httplib::Response& res, FaultAction action, const json& wrong_types) {
  switch (action) {
    case FaultAction::MalformedJson: {
      std::string body = res.body;
      body.resize(std::max<std::size_t>(1, body.size() / 2));
      res.set_content(body, std::string(kJson));
      break;
    }
    case FaultAction::WrongTypes:
      res.set_content(dumpJson(wrong_types), std::string(kJson));
      break;
    case FaultAction::EmptyBody:
      res.set_content("", std::string(kJson));
      break;
    case FaultAction::NullBody:
      res.set_content("null", std::string(kJson));
      break;
    default:
      break;
  }
}

}  // namespace

struct Server::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  Options options;
  std::string secret;
  std::string base_url;
  std::string scheme = "http";  // "https" when serving over TLS
  std::string cdn_key;
  int bound_port = -1;
  bool hard_markers = false;
  std::shared_ptr<const Account> account;
  std::unique_ptr<httplib::Server> http;  // a ServingServer, or the TLS server
  ListeningThread listening;              // stopped before `http` goes
  std::atomic<bool> stopping = false;
  std::mutex lifecycle_mutex;  // guards start/stop against each other

  mutable std::mutex faults_mutex;
  std::shared_ptr<const Faults> faults;    // guarded by faults_mutex (the pointer)
  std::vector<std::uint64_t> fault_seen;   // guarded by faults_mutex: requests seen per endpoint fault

  struct PendingCode {
    std::string state;
  };
  struct AccessToken {
    Clock::time_point issued;
    std::uint64_t uses = 0;
    bool expired = false;
  };
  mutable std::mutex auth_mutex;
  std::unordered_map<std::string, PendingCode> codes;    // guarded by auth_mutex
  std::unordered_map<std::string, AccessToken> access;   // guarded by auth_mutex
  std::unordered_set<std::string> refresh;               // guarded by auth_mutex: live refresh tokens

  mutable std::mutex log_mutex;
  std::deque<LoggedRequest> log;                                   // guarded by log_mutex
  std::uint64_t next_seq = 1;                                      // guarded by log_mutex
  std::array<std::size_t, static_cast<std::size_t>(Endpoint::Unknown) + 1> counts{};  // guarded by log_mutex

  // ---- state shared with the public members
  std::vector<LoggedRequest> requestLogCopy() const {
    std::lock_guard lock(log_mutex);
    return {log.begin(), log.end()};
  }
  void clearLogEntries() {
    std::lock_guard lock(log_mutex);
    log.clear();
    counts.fill(0);
  }
  void setFaultsNow(Faults f) {
    auto next = std::make_shared<const Faults>(std::move(f));
    std::lock_guard lock(faults_mutex);
    fault_seen.assign(next->endpoints.size(), 0);
    faults = std::move(next);
  }
  void expireAll() {
    std::lock_guard lock(auth_mutex);
    for (auto& [token, info] : access) info.expired = true;
  }
  void revokeAllRefresh() {
    std::lock_guard lock(auth_mutex);
    refresh.clear();
  }

  // ---- faults
  std::shared_ptr<const Faults> currentFaults() const {
    std::lock_guard lock(faults_mutex);
    return faults;
  }

  // The endpoint fault that strikes this request, if any; counts it.
  std::optional<EndpointFault> strike(const Faults& f, Endpoint endpoint) {
    if (f.endpoints.empty()) return std::nullopt;
    std::lock_guard lock(faults_mutex);
    if (faults.get() != &f) return std::nullopt;  // replaced meanwhile: counts start afresh
    std::optional<EndpointFault> hit;
    for (std::size_t i = 0; i < f.endpoints.size() && i < fault_seen.size(); ++i) {
      const EndpointFault& e = f.endpoints[i];
      if (e.endpoint != endpoint) continue;
      std::uint64_t seen = fault_seen[i]++;
      bool active = seen >= e.skip && (!e.times || seen - e.skip < *e.times);
      if (active && e.fraction < 1.0) active = chosen(e.seed, i, seen, e.fraction);
      if (active && !hit) hit = e;
    }
    return hit;
  }

  // Whether request `seen` of fault `index` falls in the fault's share: the
  // same seed picks the same requests every run.
  static bool chosen(std::uint64_t seed, std::size_t index, std::uint64_t seen, double fraction) {
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + index * 0xBF58476D1CE4E5B9ULL + seen + 1;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return static_cast<double>(x >> 11) * 0x1.0p-53 < fraction;
  }

  // ---- tokens
  Tokens issue() {
    Tokens t{.access_token = randomHex(20), .refresh_token = randomHex(20)};
    std::lock_guard lock(auth_mutex);
    access.emplace(t.access_token, AccessToken{.issued = Clock::now(), .uses = 0, .expired = false});
    refresh.insert(t.refresh_token);
    return t;
  }

  // Whether `token` is accepted for one more request; uses it up by one.
  bool accept(const std::string& token, const Faults& f) {
    std::lock_guard lock(auth_mutex);
    auto it = access.find(token);
    if (it == access.end() || it->second.expired) return false;
    if (f.token_lifetime && Clock::now() - it->second.issued >= *f.token_lifetime) return false;
    if (f.token_max_uses && it->second.uses >= *f.token_max_uses) return false;
    ++it->second.uses;
    return true;
  }

  static std::string bearer(const httplib::Request& req) {
    std::string value = req.get_header_value("Authorization");
    if (value.size() < 7 || upper(value.substr(0, 7)) != "BEARER ") return {};
    return value.substr(7);
  }

  // 401 unless the request carries an accepted bearer token.
  bool authorised(const httplib::Request& req, httplib::Response& res, const Faults& f) {
    std::string token = bearer(req);
    if (!token.empty() && accept(token, f)) return true;
    res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    setError(res, 401, "invalid_token");
    return false;
  }

  // ---- markers: the position of the next page, opaque to clients
  std::string marker(std::size_t position) const {
    return hard_markers ? "n&" + std::to_string(position) + "=+" : "mk" + std::to_string(position);
  }

  std::optional<std::size_t> parseMarker(std::string_view text) const {
    std::string_view prefix = hard_markers ? "n&" : "mk";
    std::string_view suffix = hard_markers ? "=+" : "";
    if (!text.starts_with(prefix) || !text.ends_with(suffix) || text.size() <= prefix.size() + suffix.size())
      return std::nullopt;
    std::string_view digits = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    if (digits.size() > 12) return std::nullopt;
    std::size_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    if (n > account->media().size()) return std::nullopt;
    return n;
  }

  // ---- log
  void record(LoggedRequest entry) {
    std::lock_guard lock(log_mutex);
    entry.seq = next_seq++;
    ++counts[static_cast<std::size_t>(entry.endpoint)];
    log.push_back(std::move(entry));
    while (log.size() > options.log_limit) log.pop_front();
  }

  // ---- handlers
  void handle(const httplib::Request& req, httplib::Response& res);
  void handleControl(const std::string& what, const httplib::Request& req, httplib::Response& res);
  void authorize(const httplib::Request& req, httplib::Response& res, const Faults& f);
  void logout(const httplib::Request& req, httplib::Response& res);
  void token(const httplib::Request& req, httplib::Response& res, const Faults& f,
             std::optional<FaultAction> mangle, LoggedRequest& entry);
  void user(const httplib::Request& req, httplib::Response& res, const Faults& f, std::optional<FaultAction> mangle);
  void quota(const httplib::Request& req, httplib::Response& res, const Faults& f, std::optional<FaultAction> mangle);
  void count(const Route& r, const httplib::Request& req, httplib::Response& res, const Faults& f,
             std::optional<FaultAction> mangle);
  void listing(const Route& r, const httplib::Request& req, httplib::Response& res, const Faults& f,
               std::optional<FaultAction> mangle);
  void directory(const Route& r, const httplib::Request& req, httplib::Response& res, const Faults& f,
                 std::optional<FaultAction> mangle);
  void download(const Route& r, const httplib::Request& req, httplib::Response& res, const Faults& f, bool cdn,
                const std::optional<EndpointFault>& hit);
  // The round trip of a distant service: waits before the answer's head.
  void delay(const Faults& f) const {
    auto until = std::chrono::steady_clock::now() + f.latency;
    while (f.latency.count() > 0 && !stopping && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          until - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
    }
  }
  void playback(const Route& r, const httplib::Request& req, httplib::Response& res, const Faults& f);

  json mediaJson(std::size_t index, const Faults& f) const;
  std::string cdnSignature(std::size_t index) const;
};

void Server::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  Route r = route(req);
  if (r.control) {
    handleControl(r.item, req, res);
    return;
  }
  std::shared_ptr<const Faults> faults_now = currentFaults();
  const Faults& f = *faults_now;

  LoggedRequest entry;
  entry.method = req.method;
  entry.path = req.path;
  if (std::size_t q = req.target.find('?'); q != std::string::npos) entry.query = req.target.substr(q + 1);
  entry.endpoint = r.endpoint;
  entry.authorization = req.get_header_value("Authorization");
  entry.host = req.get_header_value("Host");
  entry.content_type = req.get_header_value("Content-Type");
  entry.range = req.get_header_value("Range");
  entry.tls = req.ssl != nullptr;

  if (!methodAllowed(r.endpoint, req.method)) {
    res.set_header("Allow", std::string(allowHeader(r.endpoint)));
    setError(res, 405, "method_not_allowed");
  } else if (std::optional<EndpointFault> hit = strike(f, r.endpoint); hit && hit->action == FaultAction::Status) {
    delay(f);
    setJson(res, hit->status, json{{"error", "injected"}, {"status", hit->status}});
    if (!hit->retry_after.empty()) res.set_header("Retry-After", hit->retry_after);
  } else if (hit && hit->action == FaultAction::Raw) {
    // Logged with the status its status line names, 200 when it names none.
    const std::string& raw = hit->raw;
    int named = raw.size() >= 12 && raw.starts_with("HTTP/") && raw.find(' ') == 8
                    ? std::atoi(raw.substr(9, 3).c_str())
                    : 0;
    res.status = named >= 100 && named <= 599 ? named : 200;
    answerRaw(raw);
  } else {
    delay(f);
    std::optional<FaultAction> mangle;
    if (hit) mangle = hit->action;
    switch (r.endpoint) {
      case Endpoint::Authorize: authorize(req, res, f); break;
      case Endpoint::Logout: logout(req, res); break;
      case Endpoint::Token: token(req, res, f, mangle, entry); break;
      case Endpoint::User: user(req, res, f, mangle); break;
      case Endpoint::Quota: quota(req, res, f, mangle); break;
      case Endpoint::Count: count(r, req, res, f, mangle); break;
      case Endpoint::Media: listing(r, req, res, f, mangle); break;
      case Endpoint::Directory: directory(r, req, res, f, mangle); break;
      case Endpoint::Download: download(r, req, res, f, false, hit); break;
      case Endpoint::Cdn: download(r, req, res, f, true, hit); break;
      case Endpoint::Playback: playback(r, req, res, f); break;
      case Endpoint::Unknown: setError(res, 404, "not_found"); break;
    }
  }
  entry.status = res.status;
  record(std::move(entry));
}

void Server::Impl::authorize(const httplib::Request& req, httplib::Response& res, const Faults& f) {
  std::string redirect = req.get_param_value("redirect_uri");
  if (req.get_param_value("client_id") != options.client_id) {
    res.status = 400;
    res.set_content("unknown client_id\n", "text/plain");
    return;
  }
  if (!validRedirect(redirect)) {
    res.status = 400;
    res.set_content("redirect_uri is not allowed\n", "text/plain");
    return;
  }
  std::string state_part;
  if (req.has_param("state")) state_part = "&state=" + formEncode(req.get_param_value("state"));
  if (req.get_param_value("response_type") != "code") {
    res.set_redirect(redirect + "?error=unsupported_response_type" + state_part, 302);
    return;
  }
  if (f.deny_authorization) {
    res.set_redirect(redirect + "?error=access_denied" + state_part, 302);
    return;
  }
  std::string code = randomHex(16);
  {
    std::lock_guard lock(auth_mutex);
    codes[code] = PendingCode{.state = req.get_param_value("state")};
  }
  res.set_redirect(redirect + "?code=" + code + state_part, 302);
}

void Server::Impl::logout(const httplib::Request& req, httplib::Response& res) {
  std::string redirect = req.get_param_value("redirect_uri");
  if (!validRedirect(redirect)) {
    res.status = 400;
    res.set_content("redirect_uri is not allowed\n", "text/plain");
    return;
  }
  res.set_redirect(redirect, 302);
}

void Server::Impl::token(const httplib::Request& req, httplib::Response& res, const Faults& f,
                         std::optional<FaultAction> mangle, LoggedRequest& entry) {
  if (!req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    setError(res, 400, "invalid_request");
    return;
  }
  auto form = parseForm(req.body);
  for (const auto& [key, value] : form) entry.form.emplace_back(key, key == "client_secret" ? "***" : value);
  const std::string* client_id = formValue(form, "client_id");
  const std::string* client_secret = formValue(form, "client_secret");
  const std::string* grant = formValue(form, "grant_type");
  if (client_id == nullptr || *client_id != options.client_id || client_secret == nullptr ||
      *client_secret != secret) {
    setError(res, 401, "invalid_client");
    return;
  }
  if (grant == nullptr) {
    setError(res, 400, "invalid_request");
    return;
  }
  if (*grant == "authorization_code") {
    const std::string* code = formValue(form, "code");
    const std::string* state = formValue(form, "state");
    std::lock_guard lock(auth_mutex);
    auto it = code == nullptr ? codes.end() : codes.find(*code);
    if (it == codes.end()) {
      setError(res, 400, "invalid_grant");
      return;
    }
    bool state_ok = it->second.state == (state == nullptr ? std::string() : *state);
    codes.erase(it);  // a code is good for one exchange, right or wrong
    if (!state_ok) {
      setError(res, 400, "invalid_grant");
      return;
    }
  } else if (*grant == "refresh_token") {
    const std::string* refresh_token = formValue(form, "refresh_token");
    std::lock_guard lock(auth_mutex);
    if (refresh_token == nullptr || !refresh.contains(*refresh_token)) {
      setError(res, 400, "invalid_grant");
      return;
    }
    if (f.refuse_refresh) {
      setError(res, f.refuse_refresh_status, "invalid_grant");
      return;
    }
    refresh.erase(*refresh_token);  // refresh tokens are good for one refresh
  } else {
    setError(res, 400, "unsupported_grant_type");
    return;
  }
  Tokens t = issue();
  std::uint64_t expires = f.token_lifetime ? static_cast<std::uint64_t>(f.token_lifetime->count() / 1000) : 3600;
  setJson(res, 200,
          json{{"access_token", t.access_token},
               {"refresh_token", t.refresh_token},
               {"token_type", "bearer"},
               {"expires_in", expires},
               {"scope", "user images"}});
  if (mangle) mangleJson(res, *mangle, json{{"access_token", 12345}, {"refresh_token", true}});
}

void Server::Impl::user(const httplib::Request& req, httplib::Response& res, const Faults& f,
                        std::optional<FaultAction> mangle) {
  std::string token = req.get_param_value("access_token");
  if (token.empty() || !accept(token, f)) {
    setError(res, 401, "invalid_token");
    return;
  }
  setJson(res, 200, json{{"id", options.user_id}, {"email", options.email}});
  if (mangle) mangleJson(res, *mangle, json{{"id", 4815162342ULL}, {"email", json::array({options.email})}});
}

void Server::Impl::quota(const httplib::Request& req, httplib::Response& res, const Faults& f,
                         std::optional<FaultAction> mangle) {
  if (!authorised(req, res, f)) return;
  setJson(res, 200, json{{"bytes_used", account->totalBytes()}, {"bytes_total", account->totalBytes() * 2 + (1ULL << 30)}});
  if (mangle) mangleJson(res, *mangle, json{{"bytes_used", std::to_string(account->totalBytes())}});
}

void Server::Impl::count(const Route& r, const httplib::Request& req, httplib::Response& res, const Faults& f,
                         std::optional<FaultAction> mangle) {
  if (!authorised(req, res, f)) return;
  if (r.user != options.user_id) {
    setError(res, 404, "not_found");
    return;
  }
  res.status = 200;
  std::string total = std::to_string(account->media().size());
  if (mangle == FaultAction::MalformedJson) total += " files";
  if (mangle == FaultAction::WrongTypes) total = "1.5e3";
  if (mangle != FaultAction::NoTotal) res.set_header("X-Total", total);
}

json Server::Impl::mediaJson(std::size_t index, const Faults& f) const {
  const Media& m = account->media()[index];
  json j = json::object();
  j["id"] = m.id;
  j["directory_id"] = f.directory_cycle.contains(m.id) ? std::string("cycle-a") : m.directory_id;
  j["filename"] = m.filename;
  j["size"] = f.size_wrong.contains(m.id) ? m.size + 1000 : m.size;
  j["download_url"] = base_url + "/files/" + formEncode(m.id);
  if (!f.md5_absent.contains(m.id)) {
    std::string sum = account->md5(index);
    if (f.md5_wrong.contains(m.id) && !sum.empty()) sum[0] = sum[0] == '0' ? '1' : '0';
    if (f.md5_upper.contains(m.id)) sum = upper(sum);
    j["md5sum"] = sum;
  }
  j["mime_type"] = m.video ? "video/mp4" : "image/jpeg";
  if (m.video) {
    j["video"] = json{{"transcode", json{{"playback_url", base_url + "/playback/" + formEncode(m.id) + ".m3u8"}}}};
  } else if (index % 2 == 1) {
    j["video"] = nullptr;  // the service sends both forms for photos
  }
  return j;
}

void Server::Impl::listing(const Route& r, const httplib::Request& req, httplib::Response& res, const Faults& f,
                           std::optional<FaultAction> mangle) {
  if (!authorised(req, res, f)) return;
  if (r.user != options.user_id) {
    setError(res, 404, "not_found");
    return;
  }
  std::size_t start = 0;
  std::size_t q = req.target.find('?');
  std::string_view query = q == std::string::npos ? std::string_view{} : std::string_view(req.target).substr(q + 1);
  constexpr std::string_view kKey = "after_marker=";
  if (query.starts_with(kKey) || req.has_param("after_marker")) {
    // The marker as it stands in the URL, or percent-decoded.
    std::optional<std::size_t> at;
    if (query.starts_with(kKey)) {
      std::string_view raw = query.substr(kKey.size());
      at = parseMarker(raw);
      if (!at) at = parseMarker(percentDecode(raw, false));
    }
    if (!at) at = parseMarker(req.get_param_value("after_marker"));
    if (!at) {
      setError(res, 400, "invalid_marker");
      return;
    }
    start = *at;
  }
  const auto& media = account->media();
  std::size_t end = std::min<std::size_t>(media.size(), start + options.page_size);
  json page = json::array();
  for (std::size_t i = start; i < end; ++i) page.push_back(mediaJson(i, f));
  res.status = 200;
  res.set_header("X-Total", std::to_string(media.size()));
  if (mangle != FaultAction::NoEndMarker) res.set_header("X-End-Marker", marker(end));
  res.set_content(dumpJson(page), std::string(kJson));
  if (mangle) {
    json wrong = page;
    if (wrong.empty()) {
      wrong = json{{"media", json::array()}};
    } else {
      wrong[0]["size"] = std::to_string(media[start].size);
    }
    mangleJson(res, *mangle, wrong);
  }
}

void Server::Impl::directory(const Route& r, const httplib::Request& req, httplib::Response& res, const Faults& f,
                             std::optional<FaultAction> mangle) {
  if (!authorised(req, res, f)) return;
  if (r.user != options.user_id) {
    setError(res, 404, "not_found");
    return;
  }
  json body;
  if (!f.directory_cycle.empty() && (r.item == "cycle-a" || r.item == "cycle-b")) {
    bool a = r.item == "cycle-a";
    body = json{{"id", r.item}, {"name", a ? "loop a" : "loop b"}, {"parent_id", a ? "cycle-b" : "cycle-a"}};
  } else if (const Directory* d = account->findDirectory(r.item)) {
    body = json{{"id", d->id}, {"name", d->name}, {"parent_id", d->parent_id}};
  } else {
    setError(res, 404, "not_found");
    return;
  }
  setJson(res, 200, body);
  if (mangle) mangleJson(res, *mangle, json{{"id", 7}, {"name", 42}, {"parent_id", false}});
}

std::string Server::Impl::cdnSignature(std::size_t index) const {
  // Not a secret scheme: it only shows that the URL came from a listing.
  std::uint64_t h = 1469598103934665603ULL;
  for (char c : cdn_key + ":" + std::to_string(index)) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return std::to_string(h);
}

void Server::Impl::download(const Route& r, const httplib::Request& req, httplib::Response& res, const Faults& f,
                            bool cdn, const std::optional<EndpointFault>& hit) {
  std::optional<std::size_t> index = account->findMedia(r.item);
  if (cdn) {
    if (!index || req.get_param_value("sig") != cdnSignature(*index)) {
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
  if (!cdn && f.download_redirect) {
    res.set_redirect(scheme + "://localhost:" + std::to_string(bound_port) + "/cdn/" + formEncode(r.item) +
                         "?sig=" + cdnSignature(*index),
                     302);
    return;
  }
  const Media& m = account->media()[*index];
  // 206 for a Range request: the library then sends the range alone.
  res.status = req.ranges.empty() || f.ignore_range ? 200 : 206;
  if (m.size == 0) {
    res.set_content("", "application/octet-stream");
    return;
  }
  Transfer transfer;
  transfer.account = account;
  transfer.index = *index;
  transfer.size = m.size;
  transfer.rate = f.rate_limit;
  transfer.stopping = &stopping;
  if (f.cut_media.contains(m.id)) transfer.cut_after = f.cut_after;
  // A Range request is answered 206 from its first byte (the HTTP library
  // cuts the body); offsets below count from the start of the file.
  if (f.ignore_range && !req.ranges.empty()) {
    // A service that knows no ranges: the library must not cut the body.
    const_cast<httplib::Request&>(req).ranges.clear();
  }
  std::uint64_t first = 0;
  if (!req.ranges.empty() && req.ranges.front().first > 0) first = static_cast<std::uint64_t>(req.ranges.front().first);
  if (hit && hit->action == FaultAction::Cut) transfer.cut_after = first + hit->bytes;
  if (hit && hit->action == FaultAction::Reset) {
    transfer.cut_after = first + hit->bytes;
    transfer.reset = true;
  }
  if (hit && hit->action == FaultAction::Stall) transfer.stall_at = first + hit->bytes;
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
  std::optional<std::size_t> index = account->findMedia(r.item);
  if (!index || !account->media()[*index].video) {
    setError(res, 404, "not_found");
    return;
  }
  res.status = 200;
  res.set_content("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ENDLIST\n", "application/vnd.apple.mpegurl");
}

void Server::Impl::handleControl(const std::string& what, const httplib::Request& req, httplib::Response& res) {
  const bool get = req.method == "GET" || req.method == "HEAD";
  const bool post = req.method == "POST";
  if (what == "log" && get) {
    std::string out;
    for (const LoggedRequest& e : requestLogCopy()) {
      json form = json::object();
      for (const auto& [k, v] : e.form) form[k] = v;
      out += dumpJson(json{{"seq", e.seq},
                           {"method", e.method},
                           {"path", e.path},
                           {"query", e.query},
                           {"endpoint", endpointName(e.endpoint)},
                           {"authorization", e.authorization},
                           {"host", e.host},
                           {"content_type", e.content_type},
                           {"tls", e.tls},
                           {"form", form},
                           {"status", e.status}});
      out += '\n';
    }
    res.status = 200;
    res.set_content(out, "application/x-ndjson");
  } else if (what == "log/clear" && post) {
    clearLogEntries();
    res.status = 204;
  } else if (what == "account" && get) {
    json dirs = json::array();
    for (const Directory& d : account->directories())
      dirs.push_back(json{{"id", d.id}, {"name", d.name}, {"parent_id", d.parent_id}});
    json media = json::array();
    for (std::size_t i = 0; i < account->media().size(); ++i) {
      const Media& m = account->media()[i];
      media.push_back(json{{"id", m.id},
                           {"directory_id", m.directory_id},
                           {"filename", m.filename},
                           {"size", m.size},
                           {"video", m.video},
                           {"md5sum", account->md5(i)},
                           {"path", account->directoryNames(m.directory_id)}});
    }
    setJson(res, 200,
            json{{"user", json{{"id", options.user_id}, {"email", options.email}}},
                 {"client_id", options.client_id},
                 {"total_bytes", account->totalBytes()},
                 {"directories", dirs},
                 {"media", media}});
  } else if (what == "faults" && get) {
    res.status = 200;
    res.set_content(faultsToJson(*currentFaults()), std::string(kJson));
  } else if (what == "faults" && post) {
    auto parsed = parseFaults(req.body);
    if (!parsed) {
      setError(res, 400, parsed.error());
      return;
    }
    setFaultsNow(std::move(*parsed));
    res.status = 204;
  } else if (what == "tokens" && post) {
    Tokens t = issue();
    setJson(res, 200, json{{"access_token", t.access_token}, {"refresh_token", t.refresh_token}});
  } else if (what == "expire-tokens" && post) {
    expireAll();
    res.status = 204;
  } else if (what == "revoke-refresh-tokens" && post) {
    revokeAllRefresh();
    res.status = 204;
  } else {
    setError(res, 404, "not_found");
  }
}

// ------------------------------------------------------------------ Server --

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->faults = std::make_shared<const Faults>(impl_->options.faults);
  impl_->fault_seen.assign(impl_->options.faults.endpoints.size(), 0);
  impl_->secret = impl_->options.client_secret.empty() ? randomUuid() : impl_->options.client_secret;
  impl_->cdn_key = randomHex(16);
  const GenerateRecipe& g = impl_->options.account.generate;
  impl_->hard_markers = g.hard_ids;
}

Server::~Server() { stop(); }

std::expected<void, std::string> Server::start() {
  Impl& s = *impl_;
  std::lock_guard lock(s.lifecycle_mutex);
  if (s.http) return std::unexpected("the server was started before");
  if (s.options.page_size == 0) return std::unexpected("the page size must be at least 1");
  auto account = Account::make(s.options.account);
  if (!account) return std::unexpected(account.error());
  s.account = std::move(*account);

  std::unique_ptr<httplib::Server> http;
  if (s.options.tls) {
    auto tls = makeTlsServer(*s.options.tls);
    if (!tls) return std::unexpected(tls.error());
    http = std::move(*tls);
    s.scheme = "https";
  } else {
    http = std::make_unique<ServingServer>();
  }
  std::size_t threads = std::max<std::size_t>(2, s.options.threads);
  http->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http->set_keep_alive_max_count(1'000'000'000);
  http->set_keep_alive_timeout(10);
  http->set_read_timeout(10);
  http->set_write_timeout(60);
  http->set_tcp_nodelay(true);
  http->set_payload_max_length(std::size_t{1} << 20);
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  const std::string any = "[\\s\\S]*";
  http->Get(any, handler).Post(any, handler).Put(any, handler).Patch(any, handler).Delete(any, handler).Options(any, handler);
  http->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    setError(res, 500, "internal_error");
  });
  int port = s.options.port == 0 ? http->bind_to_any_port(s.options.host)
                                 : (http->bind_to_port(s.options.host, s.options.port) ? s.options.port : -1);
  if (port <= 0) return std::unexpected("cannot listen on " + s.options.host + ":" + std::to_string(s.options.port));
  s.bound_port = port;
  const std::string& public_host = s.options.public_host.empty() ? s.options.host : s.options.public_host;
  s.base_url = s.scheme + "://" + public_host + ":" + std::to_string(port);
  s.http = std::move(http);
  s.listening.start(*s.http);
  return {};
}

void Server::stop() {
  Impl& s = *impl_;
  std::lock_guard lock(s.lifecycle_mutex);
  if (!s.http) return;
  s.stopping = true;
  s.listening.stop([&s] {
    // A worker blocked on a peer that neither reads nor writes lets go at once.
    if (auto* serving = dynamic_cast<ServingServer*>(s.http.get())) serving->closeConnections();
  });
}

int Server::port() const { return impl_->bound_port; }
std::string Server::baseUrl() const { return impl_->base_url; }
const Options& Server::options() const { return impl_->options; }
const std::string& Server::clientSecret() const { return impl_->secret; }
const std::string& Server::userId() const { return impl_->options.user_id; }
const std::string& Server::email() const { return impl_->options.email; }
const Account& Server::account() const { return *impl_->account; }
std::string Server::downloadUrl(const Media& media) const { return impl_->base_url + "/files/" + formEncode(media.id); }

void Server::setFaults(Faults faults) { impl_->setFaultsNow(std::move(faults)); }
Faults Server::faults() const { return *impl_->currentFaults(); }

Tokens Server::issueTokens() { return impl_->issue(); }
void Server::expireAccessTokens() { impl_->expireAll(); }
void Server::revokeRefreshTokens() { impl_->revokeAllRefresh(); }

std::vector<LoggedRequest> Server::requestLog() const { return impl_->requestLogCopy(); }
std::size_t Server::countRequests(Endpoint endpoint) const {
  std::lock_guard lock(impl_->log_mutex);
  return impl_->counts[static_cast<std::size_t>(endpoint)];
}
void Server::clearLog() { impl_->clearLogEntries(); }

}  // namespace pixmora::devserver
