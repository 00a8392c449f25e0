// Server::Impl: the state of one running stand-in service and its request
// handlers, shared by the files that answer each part of the service:
// server.cpp (start, stop, dispatch), sign_in_endpoints.cpp,
// api_endpoints.cpp, download_endpoints.cpp and control_api.cpp.
// Internal to the stand-in service.
//
// Threads: the handlers run on the HTTP server's workers, many at once; the
// members they share are either fixed once start() has returned (options,
// URLs), guard themselves (tokens, faults, log), or are guarded by their own
// mutex (the account's versions). A handler takes the account as it is once
// (currentAccount) and answers from that version alone. start() and stop()
// take lifecycleMutex.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devserver/devserver.h"
#include "devserver/fault_plan.h"
#include "devserver/json_answer.h"
#include "devserver/request_log.h"
#include "devserver/route.h"
#include "devserver/token_store.h"
#include "net/listening_thread.h"

namespace pixmora::devserver {

struct Server::Impl {
  explicit Impl(Options o);

  const Options options;
  const std::string secret;  // the client secret token requests must carry
  const std::string cdnKey;  // signs the /cdn/ URLs of redirected downloads
  const bool hardMarkers;    // listing markers that need escaping in URLs
  // Set by start() before the first request.
  std::string baseUrl;
  std::string scheme = "http";  // "https" when serving over TLS
  int boundPort = -1;

  // Every version of the account, the one served now last: kept, so that
  // each Account& handed out stays valid as long as the Server.
  mutable std::mutex accountMutex;
  std::vector<std::shared_ptr<const Account>> accountVersions;  // guarded by accountMutex
  // The account served now; null before start().
  std::shared_ptr<const Account> currentAccount() const;
  // Makes `edit` of the account served now the one served from now on.
  std::expected<void, std::string> editAccount(
      const std::function<std::expected<std::shared_ptr<const Account>, std::string>(const Account&)>& edit);

  TokenStore tokens;
  FaultPlan faults;
  RequestLog log;

  std::unique_ptr<httplib::Server> http;  // a ServingServer, or the TLS server
  ListeningThread listening;              // stopped before `http` goes
  std::atomic<bool> stopping = false;
  std::mutex lifecycleMutex;  // guards start/stop against each other

  // server.cpp: every request but the controls goes through handle(), which
  // applies the faults, dispatches and logs.
  void handle(const httplib::Request& req, httplib::Response& res);
  // The round trip of a distant service: waits before the answer's head.
  void delay(const Faults& f) const;

  // sign_in_endpoints.cpp
  void authorize(const httplib::Request& req, httplib::Response& res, const Faults& f);
  void logout(const httplib::Request& req, httplib::Response& res);
  void token(const httplib::Request& req, httplib::Response& res, const Faults& f, std::optional<FaultAction> mangle,
             LoggedRequest& entry);

  // api_endpoints.cpp
  // 401 unless the request carries an accepted bearer token.
  bool authorised(const httplib::Request& req, httplib::Response& res, const Faults& f);
  void user(const httplib::Request& req, httplib::Response& res, const Faults& f, std::optional<FaultAction> mangle);
  void quota(const httplib::Request& req, httplib::Response& res, const Faults& f, std::optional<FaultAction> mangle);
  void count(const Route& r, const httplib::Request& req, httplib::Response& res, const Faults& f,
             std::optional<FaultAction> mangle);
  void listing(const Route& r, const httplib::Request& req, httplib::Response& res, const Faults& f,
               std::optional<FaultAction> mangle);
  void directory(const Route& r, const httplib::Request& req, httplib::Response& res, const Faults& f,
                 std::optional<FaultAction> mangle);
  Json mediaJson(const Account& account, std::size_t index, const Faults& f) const;
  // The media the listing and the count show: all but the unlisted ones.
  std::size_t listedCount(const Account& account, const Faults& f) const;
  // Markers: the position of the next page, opaque to clients.
  std::string marker(std::size_t position) const;
  std::optional<std::size_t> parseMarker(const Account& account, std::string_view text) const;

  // download_endpoints.cpp
  // Tells `entry` the length of the body it answers with.
  void download(const Route& r, const httplib::Request& req, httplib::Response& res, const Faults& f, bool cdn,
                const std::optional<EndpointFault>& hit, LoggedRequest& entry);
  void playback(const Route& r, const httplib::Request& req, httplib::Response& res, const Faults& f);
  std::string downloadUrl(const std::string& mediaId) const;
  // Signs by the media's content index, which edits leave as it is.
  std::string cdnSignature(std::size_t contentIndex) const;

  // control_api.cpp: /_devserver/...
  void handleControl(const std::string& what, const httplib::Request& req, httplib::Response& res);
};

}  // namespace pixmora::devserver
