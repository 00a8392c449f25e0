// AuthManager: the one owner of the signed-in user's credentials in a
// running process.
//
// It loads the stored record the first time anybody asks, turns an
// authorisation code into tokens (the end of the browser sign-in), refreshes
// the access token at the token endpoint, and forgets everything on a local
// sign-out, writing every change through to the store at once. Every
// Credentials value it hands out is a copy that later changes never touch.
//
// Threads: any. One mutex, held for each whole operation including its store
// work and its network requests, so that exchange, refresh, sign-out and
// reads happen strictly one after another; a reader waits while a token
// request is under way. Across programs sharing the store, refreshes take
// turns on a lock file beside it ("<home>/.pixmora.db.lock.refresh"), and
// each first takes the tokens another program stored meanwhile, so that no
// program's refresh spends a refresh token another one already rotated.
// The DB, the HttpClient and the Logger are shared, not
// owned, and must outlive the manager. The client secret is sent only in the
// token requests' form and never logged, shown or placed in an error.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/credentials.h"
#include "common/error.h"
#include "common/logger.h"
#include "common/settings.h"
#include "db/db.h"
#include "net/http_client.h"
#include "net/retry.h"

namespace pixmora {

namespace auth {

// The token endpoint's answer and the user endpoint's, decoded; shared
// with tests. Errors name the member and the types, or quote the parser.
struct TokenResponse {
  std::string AccessToken;
  std::string RefreshToken;
};
struct UserResponse {
  std::string ID;
  std::string Email;
};
// Refuses an access token that is empty or not an RFC 6750 bearer token
// (b64token), and a refresh token that is empty or holds anything but
// visible ASCII and spaces (RFC 6749's VSCHAR).
Result<TokenResponse> decodeTokens(std::string_view body);
// Whether `token` is a b64token: letters, digits and -._~+/, then "=" only.
bool isBearerToken(std::string_view token);
// Whether `token` is one or more VSCHAR (0x20 to 0x7E).
bool isRefreshToken(std::string_view token);
Result<UserResponse> decodeUser(std::string_view body);

// True when a token endpoint's answer refuses the grant outright: status
// 400 with the error "invalid_grant".
bool refusesGrant(int status, std::string_view body);

}  // namespace auth

class AuthManager {
 public:
  // Takes the hosts, the client id and the client secret from `settings`.
  AuthManager(DB& db, HttpClient& client, const Settings& settings, Logger& logger);
  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  // The current credentials, or nothing when nobody is signed in. Error: the
  // store cannot be read (tried again at the next call). A stored value that
  // cannot be decoded counts as nobody signed in, with one error line logged.
  Result<std::optional<Credentials>> GetCredentials();

  // The code exchange: posts the code to the token endpoint, looks the user
  // up and installs and stores the new credentials, replacing any others.
  // Errors: "failed to post code: %w", "unexpected response: %s" (with the
  // body), "failed to decode tokens: %w", "failed to get user: %w",
  // "failed to decode user: %w", "failed to save credentials: %w", and
  // CheckClientSecret's error when no secret is configured.
  Result<void> Login(const std::string& code, const std::string& state);

  // Refreshes the credentials whose access token a request carried. When the
  // cached token differs, another caller has refreshed already: the current
  // credentials come back at once, with no request. Errors: "no credentials",
  // ErrInvalidAuth (the token endpoint refused the grant, see
  // auth::refusesGrant: the credentials are kept with Valid false),
  // "unexpected response: %s" for any other answer but 200, a transport,
  // decoding or store error unchanged, and CheckClientSecret's error (with
  // no request). The token request follows no redirect, goes over HTTPS or
  // to a loopback address only (checkTokenTransport's error), is bound to
  // `ctx` and is tried again after a temporary failure (no connection, a
  // stall, 408, 429, 5xx).
  Result<Credentials> Refresh(const Context& ctx, const std::string& accessToken);
  Result<Credentials> Refresh(const std::string& accessToken) { return Refresh(Context::background(), accessToken); }

  // Local sign-out: forgets the credentials in memory (for good) and erases
  // the stored record. Error: the store's, unchanged.
  Result<void> Logout();

  // Fails with a clear message when no client secret is configured, so that
  // a sign-in can stop before opening the browser.
  Result<void> CheckClientSecret() const;

  const std::string& authUrl() const { return authUrl_; }
  const std::string& clientId() const { return clientId_; }

 private:
  Result<void> ensureCacheInitialized();  // with mutex_ held
  Result<HttpResponse> postToken(const Context& ctx, const std::string& form, bool retry);
  std::string redactSecret(std::string text) const;
  // With mutex_ held and the refresh turn taken: takes the stored
  // credentials when another program refreshed since this one read them
  // (same user, still valid, other tokens); false when it did not.
  bool adoptStoredTokens();

  DB& db_;
  HttpClient& client_;
  Logger& logger_;
  const std::string authUrl_;
  const std::string apiUrl_;
  const std::string clientId_;
  const std::string clientSecret_;
  const Retrier retrier_;
  // The file programs sharing the store take turns on to refresh.
  const std::string refreshLockPath_;

  std::mutex mutex_;
  std::optional<Credentials> cache_;  // guarded by mutex_
  bool isCachedInitialized_ = false;  // guarded by mutex_
};

}  // namespace pixmora
