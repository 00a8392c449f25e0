// pixmora-devserver: a stand-in Pixmora cloud service on 127.0.0.1.
//
// One Server plays both hosts of the service over plain HTTP, or over HTTPS
// when given a certificate (their paths do not collide): the authorisation page "/", "/logout", "/token", and the API
// "/my/user", "/my/quota", "/media;user=ID", "/directories/ID/DIR", plus the
// download URLs it hands out ("/files/ID", and "/cdn/ID" when downloads are
// redirected). Paths under "/_devserver/" are its own controls (request log,
// account, faults) and never appear in the request log.
//
// The account is generated from a seed, taken from a real folder, or given
// explicitly, and can be edited between two runs (directories renamed or
// moved, media moved or removed). Generated file bytes are computed from
// (seed, position at build time) when they are served, never stored; MD5 sums are computed on first need and cached, so
// a 100,000-file account costs a few MiB of memory.
//
// Threads: start() returns once the port is bound; requests are then served on
// a pool of worker threads until stop() or destruction. Every public member of
// Server is safe to call from any thread while it serves. The Account returned
// by account() is immutable and lives as long as the Server; an edit of the
// account makes a new version rather than changing it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pixmora::devserver {

// The OAuth client id the service knows.
inline constexpr std::string_view kClientId = "hpmhjhtomlulam7";
// The loopback ports a redirect URI may name ("http://127.0.0.1:PORT").
inline constexpr std::array<int, 10> kRedirectPorts = {5431, 5729, 5823, 5931, 6146, 6252, 6358, 6489, 6592, 6684};

// ---------------------------------------------------------------- account --

struct Directory {
  std::string id;
  std::string name;
  std::string parentId;  // "" for a top directory
};

struct Media {
  std::string id;
  std::string directoryId;
  std::string filename;
  std::uint64_t size = 0;
  bool video = false;  // listed with "video": {"transcode": {"playback_url": ...}}
};

// `count` files whose sizes are spread evenly over [minBytes, maxBytes].
struct SizeClass {
  std::uint64_t count = 0;
  std::uint64_t minBytes = 0;
  std::uint64_t maxBytes = 0;
};

struct GenerateRecipe {
  std::uint64_t files = 100;
  std::uint64_t dirs = 10;  // directories besides the top one, "root"
  std::uint32_t depth = 3;  // deepest level below "root" (0: everything in root)
  std::uint64_t seed = 1;
  // Sizes: log-uniform over [minSize, maxSize] unless `sizes` is given, in
  // which case the classes say exactly how many files of which size there are
  // (`files` is then their sum) and the order is shuffled by the seed.
  std::uint64_t minSize = 0;
  std::uint64_t maxSize = 256 * 1024;
  std::vector<SizeClass> sizes;
  double videoFraction = 0.1;
  // Hard names: files and directories named with spaces, "+", "/", non-ASCII,
  // "." and "..", two files of the same name in one directory, a 0-byte file;
  // placed on the first media and directories. See README in this directory.
  bool hardNames = true;
  // Hard ids: listing markers holding "&", "=" and "+", and directory ids
  // holding "/", both to be placed in URLs as they stand.
  bool hardIds = true;
};

struct AccountRecipe {
  GenerateRecipe generate;  // used unless from_dir or directories is given
  // A real folder: folders become directories ("root" for the folder itself),
  // regular files become media, symbolic links and other kinds are skipped.
  std::filesystem::path fromDir;
  // An explicit account: these directories and media as they stand; bytes of
  // each media are generated from generate.seed and its position.
  std::vector<Directory> directories;
  std::vector<Media> media;
};

class Account {
 public:
  static std::expected<std::shared_ptr<const Account>, std::string> make(const AccountRecipe& recipe);

  const std::vector<Directory>& directories() const { return directories_; }
  // In listing order.
  const std::vector<Media>& media() const { return media_; }
  std::uint64_t totalBytes() const { return totalBytes_; }

  // Position of a media or directory by id, or nothing.
  std::optional<std::size_t> findMedia(std::string_view id) const;
  const Directory* findDirectory(std::string_view id) const;

  // Names from the top directory down to `directoryId`, as the service
  // reports them (the top one included, e.g. {"root", "2019", "a/b"}); empty
  // when the id is unknown or its parent chain is broken or loops.
  std::vector<std::string> directoryNames(std::string_view directoryId) const;

  // MD5 of media `index` in 32 lower-case hex digits; computed once.
  std::string md5(std::size_t index) const;
  // Copies `length` bytes of media `index` from `offset` (within its size)
  // into `out`. False when a file of a from_dir account cannot be read.
  bool read(std::size_t index, std::uint64_t offset, char* out, std::size_t length) const;
  // All bytes of a media: for small files in tests.
  std::string bytes(std::size_t index) const;
  // The file behind a from_dir media; empty for generated bytes.
  std::filesystem::path sourcePath(std::size_t index) const;
  // The position media `index` had when the account was built: its bytes,
  // its MD5 and its file follow it through every edit.
  std::size_t contentIndex(std::size_t index) const;

  // The account after an edit a user makes at the service between two
  // runs, as a new version: this one stays as it is for requests still
  // served from it. Errors name what is wrong: "no directory with the id
  // d9", "no media with the id 77", "the top directory d0 cannot be moved",
  // "directory d2 cannot be moved below itself".
  std::expected<std::shared_ptr<const Account>, std::string> withDirectoryRenamed(std::string_view id,
                                                                                  std::string_view name) const;
  std::expected<std::shared_ptr<const Account>, std::string> withDirectoryMoved(std::string_view id,
                                                                                std::string_view parentId) const;
  std::expected<std::shared_ptr<const Account>, std::string> withMediaMoved(const std::vector<std::string>& ids,
                                                                            std::string_view directoryId) const;
  // The other media keep their listing order.
  std::expected<std::shared_ptr<const Account>, std::string> withMediaRemoved(
      const std::vector<std::string>& ids) const;

  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
  ~Account();

 private:
  Account();
  friend struct AccountBuilder;

  std::vector<Directory> directories_;
  std::vector<Media> media_;
  std::vector<std::uint32_t> contentIndex_;  // parallel to media_
  std::vector<std::uint32_t> mediaOrder_;    // positions sorted by id
  std::vector<std::uint32_t> directoryOrder_;
  std::uint64_t totalBytes_ = 0;
  // Bytes, files and MD5 sums by content index: shared by every version of
  // one account, so that an edit neither copies nor recomputes them.
  struct Content;
  std::shared_ptr<Content> content_;
};

// ----------------------------------------------------------------- faults --

enum class Endpoint {
  Authorize,  // GET /
  Logout,     // GET /logout
  Token,      // POST /token
  User,       // GET /my/user
  Quota,      // GET /my/quota
  Count,      // HEAD /media;user=ID
  Media,      // GET /media;user=ID
  Directory,  // GET /directories/ID/DIR
  Download,   // GET /files/ID
  Cdn,        // GET /cdn/ID (redirected downloads)
  Playback,   // GET /playback/ID.m3u8
  Unknown,    // anything else
};
std::string_view endpointName(Endpoint endpoint);  // "authorize", "logout", ...
std::optional<Endpoint> endpointFromName(std::string_view name);

// What an endpoint fault does to an answer.
enum class FaultAction {
  Status,         // answer `status` with a small JSON error body instead
  MalformedJson,  // cut the JSON body in half (count: X-Total "12 files")
  WrongTypes,     // JSON members of the wrong type (count: X-Total "1.5e3")
  EmptyBody,      // 200 with an empty body
  NullBody,       // 200 with the body "null"
  NoEndMarker,    // media pages without "X-End-Marker"
  NoTotal,        // count without "X-Total"
  Cut,            // downloads: close the connection after `bytes` bytes of the body
  Stall,          // downloads: send `bytes` bytes of the body, then nothing, keeping the connection open
  Reset,          // downloads: reset the connection after `bytes` bytes of the body
  Raw,            // `raw` as it stands, status line, headers and body, then the connection closes
};
std::string_view actionName(FaultAction action);  // "status", "malformed_json", ...
std::optional<FaultAction> actionFromName(std::string_view name);

struct EndpointFault {
  Endpoint endpoint = Endpoint::Media;
  FaultAction action = FaultAction::Status;
  int status = 500;
  std::uint64_t skip = 0;              // let this many requests through first,
  std::optional<std::uint64_t> times;  // then strike this many; nothing: all later ones
  double fraction = 1.0;               // strike only this share of those, chosen by `seed`
  std::uint64_t seed = 1;
  std::string retryAfter;   // status: sent as "Retry-After" when not empty
  std::uint64_t bytes = 0;  // cut, stall, reset: body bytes sent first
  std::string raw;          // Raw: the bytes sent instead of the answer
};

// A choice of media: all of them, or some ids.
struct MediaSet {
  bool all = false;
  std::set<std::string> ids;
  bool contains(std::string_view id) const { return all || ids.contains(std::string(id)); }
  bool empty() const { return !all && ids.empty(); }
  static MediaSet everything() { return MediaSet{.all = true, .ids = {}}; }
  static MediaSet of(std::initializer_list<std::string> list) { return MediaSet{.all = false, .ids = list}; }
};

struct Faults {
  bool denyAuthorization = false;                          // redirect with error=access_denied, no code
  std::optional<std::uint64_t> tokenMaxUses;               // an access token answers 401 after N requests
  std::optional<std::chrono::milliseconds> tokenLifetime;  // ... or once this old
  bool refuseRefresh = false;                              // refresh grants answer refuse_refresh_status
  int refuseRefreshStatus = 400;
  // A refresh grant answers with these tokens, issued as any others, rather
  // than with new random ones; empty: random.
  std::string refreshAccessToken;
  std::string refreshRefreshToken;
  // Listing request N (1: the first since the faults were set) finds every
  // access token issued so far expired, as if they had run out just then;
  // 0: none. The request after a refresh is request N + 1.
  std::uint64_t expireTokensAtListing = 0;
  MediaSet missing;             // downloads answer 404
  MediaSet md5Wrong;            // "md5sum" of other bytes
  MediaSet md5Upper;            // "md5sum" in capital letters
  MediaSet md5Absent;           // no "md5sum" member
  MediaSet sizeWrong;           // "size" listed 1000 bytes larger than what is served
  std::uint64_t rateLimit = 0;  // bytes per second per download; 0: none
  std::uint64_t cutAfter = 0;   // downloads of cut_media stop after this many bytes
  MediaSet cutMedia;            //   (Content-Length stays the full size)
  MediaSet directoryCycle;      // listed in directory "cycle-a" <-> "cycle-b"
  MediaSet unlisted;            // left out of the listing and the count, as if not uploaded yet
  // Each listing from its first page removes the next of these media (in
  // id order) from the account once that page is answered, as a user
  // deleting a photo the listing has passed would: the pages after it
  // shift, and the listing misses a live media.
  MediaSet removedWhileListing;
  bool downloadRedirect = false;  // /files/ID answers 302 to http://localhost:PORT/cdn/ID
  bool ignoreRange = false;       // downloads answer 200 whole to a Range request
  // Not empty: downloads carry `ETag: "TAG-ID"` (TAG this text, ID the
  // media's), and a Range request whose If-Range is not that ETag is
  // answered 200 with the whole file. Another text stands for new versions
  // of every file.
  std::string downloadEtag;
  std::chrono::milliseconds latency{0};  // every answer waits this long before its head
  // More requests than this being answered at once: the ones above it are
  // answered 429 with "Retry-After: 1", as a service that limits each
  // client would; 0: no limit.
  std::uint64_t mostAtOnce = 0;
  // Listing page N (1: the first) answers 200 with no media, as if the
  // listing ended there; 0: none. Its first emptyPageTimes requests only
  // (0: every request), so a listing asked again can come out whole.
  std::uint64_t emptyPage = 0;
  std::uint64_t emptyPageTimes = 0;
  std::vector<EndpointFault> endpoints;
};

// ---------------------------------------------------------------- options --

// Serving over HTTPS: the certificate the server presents and its key.
struct TlsOptions {
  std::filesystem::path cert;  // PEM: the server's certificate, then any intermediate ones
  std::filesystem::path key;   // PEM: its private key, unencrypted
};

struct Options {
  std::string host = "127.0.0.1";  // the address listened on
  // The host name clients reach the server by, in the URLs it hands out (base
  // URL, download and playback URLs, redirects): a name its certificate
  // carries, mapped to `host` by the client. Empty: `host`.
  std::string publicHost;
  int port = 0;                   // 0: a free port
  std::optional<TlsOptions> tls;  // nothing: plain HTTP
  AccountRecipe account;
  std::uint64_t pageSize = 100;
  std::string clientId = std::string(kClientId);
  std::string clientSecret;  // empty: a random one is made at start(), see clientSecret()
  std::string userId = "4815162342";
  std::string email = "ada.lovelace@example.com";
  // Worker threads = connections served at once: enough for an export's
  // most transfers, its lookups and a browser, each keeping its connection.
  std::size_t threads = 64;
  std::size_t logLimit = 100'000;  // newest requests kept in the log
  Faults faults;
};

// A scenario file: {"account": {...}, "page_size": N, "client_secret": "...",
// "user": {"id", "email"}, "threads": N, "public_host": "...",
// "tls": {"cert", "key"}, "faults": {...}}; every member is
// optional and fills in `base`. The format is described in README.md here.
std::expected<Options, std::string> parseScenario(std::string_view json, Options base = {});
std::expected<Faults, std::string> parseFaults(std::string_view json);
std::string faultsToJson(const Faults& faults);

// ------------------------------------------------------------ request log --

struct LoggedRequest {
  std::uint64_t seq = 0;  // 1, 2, 3, ... in arrival order
  std::string method;     // "GET", "HEAD", "POST", ...
  std::string path;       // decoded path, e.g. "/media;user=4815162342"
  std::string query;      // raw text after "?", "" when none
  Endpoint endpoint = Endpoint::Unknown;
  std::string authorization;                              // the Authorization header as received
  std::string host;                                       // the Host header
  std::string contentType;                                // the Content-Type header
  std::string range;                                      // the Range header
  std::string ifRange;                                    // the If-Range header
  bool tls = false;                                       // it arrived over HTTPS
  std::vector<std::pair<std::string, std::string>> form;  // /token: the form fields in order,
                                                          // client_secret shown as "***"
  int status = 0;                                         // the status answered
  // Downloads: the body's length the answer announces (a 206's range
  // alone); a transfer cut short sends less.
  std::uint64_t bodyBytes = 0;
};

// ----------------------------------------------------------------- server --

struct Tokens {
  std::string accessToken;
  std::string refreshToken;
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Builds the account, binds host:port and starts serving. Errors: the
  // account cannot be built (e.g. from_dir missing), the TLS certificate or
  // key cannot be loaded, the port cannot be bound, or the server was
  // started before.
  std::expected<void, std::string> start();
  // Stops serving and joins every thread; idempotent.
  void stop();

  int port() const;
  std::string baseUrl() const;  // "http://127.0.0.1:PORT", "https://PUBLIC_HOST:PORT"
  std::string authUrl() const { return baseUrl(); }
  std::string apiUrl() const { return baseUrl(); }

  const Options& options() const;
  const std::string& clientSecret() const;  // the configured or generated secret
  const std::string& userId() const;
  const std::string& email() const;
  // Valid after a successful start(): the account as it is now. Every
  // version handed out lives as long as the Server.
  const Account& account() const;

  // Edits of the account between two runs, as a user makes them at the
  // service (see Account::withDirectoryRenamed and the others). Requests
  // from then on are answered from the edited account; a request being
  // served keeps the version it started with. Errors: the server is not
  // started, or the edit's own.
  std::expected<void, std::string> renameDirectory(std::string_view id, std::string_view name);
  std::expected<void, std::string> moveDirectory(std::string_view id, std::string_view parentId);
  std::expected<void, std::string> moveMedia(const std::vector<std::string>& ids, std::string_view directoryId);
  std::expected<void, std::string> removeMedia(const std::vector<std::string>& ids);
  std::string downloadUrl(const Media& media) const;  // as listed

  void setFaults(Faults faults);  // replaces all faults, restarts their counts
  Faults faults() const;

  // Tokens as a completed sign-in would get them.
  Tokens issueTokens();
  // Every access token issued so far answers 401 from now on.
  void expireAccessTokens();
  // Every refresh token issued so far is refused from now on.
  void revokeRefreshTokens();

  std::vector<LoggedRequest> requestLog() const;
  std::size_t countRequests(Endpoint endpoint) const;
  void clearLog();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pixmora::devserver
