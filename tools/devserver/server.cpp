// The stand-in service's HTTP side: starting and stopping the server, and
// the way every request goes: route, faults, the endpoint's handler, log.
#include <httplib.h>

#include <algorithm>
#include <cstdlib>

#include "devserver/random_text.h"
#include "devserver/server_impl.h"
#include "devserver/tls.h"
#include "devserver/transport.h"

namespace pixmora::devserver {

// The initializers after the first read the member options, since o has been moved from; options
// therefore has to be declared before them in Impl. An empty clientSecret is replaced by a random
// one.
Server::Impl::Impl(Options o)
    : options(std::move(o)),
      secret(options.clientSecret.empty() ? randomUuid() : options.clientSecret),
      cdnKey(randomHex(16)),
      hardMarkers(options.account.generate.hardIds),
      faults(options.faults),
      log(options.logLimit) {}

// Sleeps in steps of at most 20 ms so that a stop ends the wait soon: 50 ms of latency is slept as
// about 20, 20 and 10. If the deadline passes between the test and the subtraction, sleep_for gets
// a negative time and returns at once.
void Server::Impl::delay(const Faults& f) const {
  auto until = std::chrono::steady_clock::now() + f.latency;
  while (f.latency.count() > 0 && !stopping && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(),
                                                                              std::chrono::milliseconds(20)));
  }
}

void Server::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  Route r = Route::of(req);
  // Control requests leave here, ahead of the faults, the latency and the log below, so a fault
  // set for an endpoint does not strike them and no entry is recorded here.
  if (r.control) {
    handleControl(r.item, req, res);
    return;
  }
  // One snapshot serves the whole request: setFaults during it affects later requests, and the
  // shared pointer keeps these faults alive until the end.
  std::shared_ptr<const Faults> faultsNow = faults.current();
  const Faults& f = *faultsNow;

  LoggedRequest entry;
  entry.method = req.method;
  entry.path = req.path;
  if (std::size_t q = req.target.find('?'); q != std::string::npos) entry.query = req.target.substr(q + 1);
  entry.endpoint = r.endpoint;
  entry.authorization = req.get_header_value("Authorization");
  entry.host = req.get_header_value("Host");
  entry.contentType = req.get_header_value("Content-Type");
  entry.range = req.get_header_value("Range");
  entry.ifRange = req.get_header_value("If-Range");
  entry.tls = req.ssl != nullptr;

  // The method is judged before strike is called, so a request refused with 405 never meets a
  // fault.
  if (!methodAllowed(r.endpoint, req.method)) {
    res.set_header("Allow", std::string(allowHeader(r.endpoint)));
    setError(res, 405, "method_not_allowed");
  } else if (std::optional<EndpointFault> hit = faults.strike(f, r.endpoint);
             hit && hit->action == FaultAction::Status) {
    delay(f);
    setJson(res, hit->status, Json{{"error", "injected"}, {"status", hit->status}});
    if (!hit->retryAfter.empty()) res.set_header("Retry-After", hit->retryAfter);
  } else if (hit && hit->action == FaultAction::Raw) {
    // Logged with the status its status line names, 200 when it names none.
    const std::string& raw = hit->raw;
    // Only a start like "HTTP/1.1 503" counts: the space at index 8 puts the three digits at 9 to
    // 11, hence at least 12 characters. Text that is not a number becomes 0 in atoi and so 200.
    int named =
        raw.size() >= 12 && raw.starts_with("HTTP/") && raw.find(' ') == 8 ? std::atoi(raw.substr(9, 3).c_str()) : 0;
    res.status = named >= 100 && named <= 599 ? named : 200;
    answerRaw(raw);
  } else {
    delay(f);
    // A hit that gets this far changes the endpoint's own answer instead of replacing it. Handlers
    // that take mangle get the action alone; download gets the whole fault.
    std::optional<FaultAction> mangle;
    if (hit) mangle = hit->action;
    switch (r.endpoint) {
      case Endpoint::Authorize:
        authorize(req, res, f);
        break;
      case Endpoint::Logout:
        logout(req, res);
        break;
      case Endpoint::Token:
        token(req, res, f, mangle, entry);
        break;
      case Endpoint::User:
        user(req, res, f, mangle);
        break;
      case Endpoint::Quota:
        quota(req, res, f, mangle);
        break;
      case Endpoint::Count:
        count(r, req, res, f, mangle);
        break;
      case Endpoint::Media:
        listing(r, req, res, f, mangle);
        break;
      case Endpoint::Directory:
        directory(r, req, res, f, mangle);
        break;
      case Endpoint::Download:
        download(r, req, res, f, false, hit, entry);
        break;
      case Endpoint::Cdn:
        download(r, req, res, f, true, hit, entry);
        break;
      case Endpoint::Playback:
        playback(r, req, res, f);
        break;
      case Endpoint::Unknown:
        setError(res, 404, "not_found");
        break;
    }
  }
  // A range picks bytes of a media, never of an error or a redirect: such an
  // answer leaves whole with its own status, where the library would cut its
  // body to the range, or turn it into 416 for a range past the body's end
  // (and a client resuming past that would start its file again).
  if (res.status < 200 || res.status >= 300) const_cast<httplib::Request&>(req).ranges.clear();
  // Taken last, once the status is settled. A handler that throws does not come this far: the
  // exception handler set in start answers 500 and no entry is recorded.
  entry.status = res.status;
  log.record(std::move(entry));
}

std::shared_ptr<const Account> Server::Impl::currentAccount() const {
  std::lock_guard lock(accountMutex);
  return accountVersions.empty() ? nullptr : accountVersions.back();
}

std::expected<void, std::string> Server::Impl::editAccount(
    const std::function<std::expected<std::shared_ptr<const Account>, std::string>(const Account&)>& edit) {
  // One edit at a time, each made on the version the last one left.
  std::lock_guard lock(accountMutex);
  if (accountVersions.empty()) return std::unexpected("the server is not started");
  // Runs with accountMutex held, so edit must not call back into currentAccount or editAccount. A
  // failed edit leaves the last version in force.
  auto edited = edit(*accountVersions.back());
  if (!edited) return std::unexpected(edited.error());
  // Older versions stay in the list, so a reference handed out by Server::account stays valid
  // after later edits.
  accountVersions.push_back(std::move(*edited));
  return {};
}

// ------------------------------------------------------------------ Server --

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { stop(); }

std::expected<void, std::string> Server::start() {
  Impl& s = *impl_;
  std::lock_guard lock(s.lifecycleMutex);
  // http is set only near the end of a start that succeeds and is not reset by stop, so a failed
  // start may be tried again while a stopped server cannot be started anew.
  if (s.http) return std::unexpected("the server was started before");
  if (s.options.pageSize == 0) return std::unexpected("the page size must be at least 1");
  auto account = Account::make(s.options.account);
  if (!account) return std::unexpected(account.error());
  {
    std::lock_guard accountLock(s.accountMutex);
    s.accountVersions.push_back(std::move(*account));
  }

  std::unique_ptr<httplib::Server> http;
  if (s.options.tls) {
    auto tls = makeTlsServer(*s.options.tls);
    if (!tls) return std::unexpected(tls.error());
    http = std::move(*tls);
    s.scheme = "https";
  } else {
    http = std::make_unique<ServingServer>();
  }
  // A worker stays with its connection while that is kept alive, so a single one would leave a
  // second client waiting; 0 or 1 becomes 2.
  std::size_t threads = std::max<std::size_t>(2, s.options.threads);
  http->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http->set_keep_alive_max_count(1'000'000'000);
  http->set_keep_alive_timeout(10);
  http->set_read_timeout(10);
  http->set_write_timeout(60);
  http->set_tcp_nodelay(true);
  http->set_payload_max_length(std::size_t{1} << 20);
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  // "." would not match a line break, which a decoded path can contain, so this class matches
  // every character. The methods registered below all go to handle, which makes the 404 and 405
  // answers itself and logs them; HEAD arrives through the Get handler.
  const std::string any = "[\\s\\S]*";
  http->Get(any, handler)
      .Post(any, handler)
      .Put(any, handler)
      .Patch(any, handler)
      .Delete(any, handler)
      .Options(any, handler);
  http->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    setError(res, 500, "internal_error");
  });
  // Both calls are brought to one form, the port or -1 on failure. Port 0 asks the system for a
  // free one, so the base URL is built from the bound port and not from the option.
  int port = s.options.port == 0 ? http->bind_to_any_port(s.options.host)
                                 : (http->bind_to_port(s.options.host, s.options.port) ? s.options.port : -1);
  if (port <= 0) return std::unexpected("cannot listen on " + s.options.host + ":" + std::to_string(s.options.port));
  s.boundPort = port;
  const std::string& publicHost = s.options.publicHost.empty() ? s.options.host : s.options.publicHost;
  s.baseUrl = s.scheme + "://" + publicHost + ":" + std::to_string(port);
  s.http = std::move(http);
  // Comes last, since handlers may run from here on and need the account, the port and the base
  // URL in place.
  s.listening.start(*s.http);
  return {};
}

void Server::stop() {
  Impl& s = *impl_;
  std::lock_guard lock(s.lifecycleMutex);
  if (!s.http) return;
  // Set before the workers are waited for, so that one sleeping in delay leaves within about one
  // 20 ms step.
  s.stopping = true;
  s.listening.stop([&s] {
    // A worker blocked on a peer that neither reads nor writes lets go at once.
    if (auto* serving = dynamic_cast<ServingServer*>(s.http.get())) serving->closeConnections();
  });
}

int Server::port() const { return impl_->boundPort; }
std::string Server::baseUrl() const { return impl_->baseUrl; }
const Options& Server::options() const { return impl_->options; }
const std::string& Server::clientSecret() const { return impl_->secret; }
const std::string& Server::userId() const { return impl_->options.userId; }
const std::string& Server::email() const { return impl_->options.email; }
// Needs the account that start builds: before that, currentAccount returns null.
const Account& Server::account() const { return *impl_->currentAccount(); }
std::string Server::downloadUrl(const Media& media) const { return impl_->downloadUrl(media.id); }

std::expected<void, std::string> Server::renameDirectory(std::string_view id, std::string_view name) {
  // Capturing the views by reference is enough, since editAccount runs the edit before it returns.
  return impl_->editAccount([&](const Account& a) { return a.withDirectoryRenamed(id, name); });
}
std::expected<void, std::string> Server::moveDirectory(std::string_view id, std::string_view parentId) {
  return impl_->editAccount([&](const Account& a) { return a.withDirectoryMoved(id, parentId); });
}
std::expected<void, std::string> Server::moveMedia(const std::vector<std::string>& ids, std::string_view directoryId) {
  return impl_->editAccount([&](const Account& a) { return a.withMediaMoved(ids, directoryId); });
}
std::expected<void, std::string> Server::removeMedia(const std::vector<std::string>& ids) {
  return impl_->editAccount([&](const Account& a) { return a.withMediaRemoved(ids); });
}

void Server::setFaults(Faults faults) { impl_->faults.set(std::move(faults)); }
// Returns a copy, so changing it has no effect until it is handed to setFaults.
Faults Server::faults() const { return *impl_->faults.current(); }

Tokens Server::issueTokens() { return impl_->tokens.issue(); }
void Server::expireAccessTokens() { impl_->tokens.expireAll(); }
void Server::revokeRefreshTokens() { impl_->tokens.revokeAllRefresh(); }

std::vector<LoggedRequest> Server::requestLog() const { return impl_->log.entries(); }
std::size_t Server::countRequests(Endpoint endpoint) const { return impl_->log.count(endpoint); }
void Server::clearLog() { impl_->log.clear(); }

}  // namespace pixmora::devserver
