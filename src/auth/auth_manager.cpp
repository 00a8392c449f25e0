#include "auth/auth_manager.h"

#include <algorithm>
#include <cctype>

#include "auth/errors.h"
#include "auth/token_transport.h"
#include "common/file_lock.h"
#include "common/json_read.h"
#include "net/url.h"

namespace pixmora {
namespace auth {

bool isBearerToken(std::string_view token) {
  // Letters, digits and -._~+/ at least once, then only "=" to the end.
  size_t body = 0;
  while (body < token.size()) {
    unsigned char c = static_cast<unsigned char>(token[body]);
    bool allowed = std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
    if (!allowed || c >= 0x80) break;
    ++body;
  }
  if (body == 0) return false;
  return token.find_first_not_of('=', body) == std::string_view::npos;
}

bool isRefreshToken(std::string_view token) {
  return !token.empty() && std::ranges::all_of(token, [](char c) { return c >= 0x20 && c <= 0x7e; });
}

Result<TokenResponse> decodeTokens(std::string_view body) {
  auto value = PIXMORA_TRY(json::parse(body, /*wholeText=*/true));
  PIXMORA_CHECK(json::expectObject(value, "tokens"));
  TokenResponse tokens;
  PIXMORA_CHECK(json::readString(value, "access_token", tokens.AccessToken));
  PIXMORA_CHECK(json::readString(value, "refresh_token", tokens.RefreshToken));
  // The access token goes into every request's Authorization header, so it
  // must be one a header holds as it is; the refresh token only travels
  // form-encoded in the next refresh, so any visible character will do. A
  // token that could break out of either, or is missing, is never kept.
  if (!isBearerToken(tokens.AccessToken))
    return std::unexpected(Error("the service sent an access token that is not valid"));
  if (!isRefreshToken(tokens.RefreshToken)) {
    return std::unexpected(Error("the service sent a refresh token that is not valid"));
  }
  return tokens;
}

Result<UserResponse> decodeUser(std::string_view body) {
  auto value = PIXMORA_TRY(json::parse(body, /*wholeText=*/true));
  PIXMORA_CHECK(json::expectObject(value, "user"));
  UserResponse user;
  PIXMORA_CHECK(json::readString(value, "id", user.ID));
  PIXMORA_CHECK(json::readString(value, "email", user.Email));
  return user;
}

bool refusesGrant(int status, std::string_view body) {
  if (status != 400) return false;
  auto value = json::parse(body, /*wholeText=*/false);
  if (!value || !value->is_object()) return false;
  std::string error;
  return json::readString(*value, "error", error) && error == "invalid_grant";
}

}  // namespace auth

AuthManager::AuthManager(DB& db, HttpClient& client, const Settings& settings, Logger& logger)
    : db_(db),
      client_(client),
      logger_(logger),
      authUrl_(withoutTrailingSlash(settings.authUrl)),
      apiUrl_(withoutTrailingSlash(settings.apiUrl)),
      clientId_(settings.clientId),
      clientSecret_(settings.clientSecret),
      retrier_(RetryPolicy::fromSettings(settings), &logger),
      refreshLockPath_(settings.lockPath() + ".refresh") {}

Result<void> AuthManager::CheckClientSecret() const {
  if (clientSecret_.empty()) {
    return std::unexpected(Error("cannot sign in: no OAuth client secret is configured (set PIXMORA_CLIENT_SECRET)"));
  }
  return {};
}

std::string AuthManager::redactSecret(std::string text) const {
  if (clientSecret_.empty()) return text;
  for (size_t at = text.find(clientSecret_); at != std::string::npos; at = text.find(clientSecret_, at)) {
    text.replace(at, clientSecret_.size(), "[client secret]");
  }
  return text;
}

Result<void> AuthManager::ensureCacheInitialized() {
  if (isCachedInitialized_) return {};
  // Read the raw value rather than the decoded record: a value that cannot
  // be decoded must not lock the user out at every start, while a store
  // that cannot be read at all stays the error it is.
  auto stored = PIXMORA_TRY(db_.getKey(DB::kCredentialsKey));
  std::optional<Credentials> loaded;
  if (stored && !stored->empty()) {
    auto decoded = decodeCredentials(*stored);
    if (decoded) {
      loaded = std::move(*decoded);
    } else {
      // The decoder's text may quote the value, tokens included: not logged.
      logger_.error("the stored credentials cannot be read; nobody is signed in until the next sign-in");
    }
  }
  cache_ = std::move(loaded);
  isCachedInitialized_ = true;
  return {};
}

Result<std::optional<Credentials>> AuthManager::GetCredentials() {
  std::lock_guard lock(mutex_);
  PIXMORA_CHECK(ensureCacheInitialized());
  return cache_;
}

Result<HttpResponse> AuthManager::postToken(const Context& ctx, const std::string& form, bool retry) {
  HttpRequest request;
  request.method = "POST";
  request.url = authUrl_ + "/token";
  request.setHeader("Content-Type", "application/x-www-form-urlencoded");
  request.body = form;
  // The form holds the client secret and a code or a refresh token: it goes
  // where the API's bearer token may go and nowhere else, and a redirect
  // (which could only move it elsewhere) is an answer, not a route.
  request.followRedirects = false;
  PIXMORA_CHECK(checkTokenTransport(request.url));
  // Bound to the caller's context, so that a stop never waits on a token
  // endpoint that does not answer. A refresh given up part way keeps the
  // old tokens, which the service still knows unless it rotated them. An
  // answer that is still a passing failure once the attempts are used up is
  // given back as it is, for the caller to judge.
  auto once = [&] { return client_.send(ctx, request); };
  if (!retry) return once();
  return retrier_.send(ctx, "POST " + request.url, once);
}

Result<void> AuthManager::Login(const std::string& code, const std::string& state) {
  std::lock_guard lock(mutex_);
  PIXMORA_CHECK(CheckClientSecret());

  std::string form = encodeForm({{"grant_type", "authorization_code"},
                                 {"code", code},
                                 {"state", state},
                                 {"client_id", clientId_},
                                 {"client_secret", clientSecret_}});
  // A code is good for one exchange: a second post could only be refused.
  auto tokenResponse = postToken(Context::background(), form, /*retry=*/false);
  if (!tokenResponse) return std::unexpected(Error::wrap("failed to post code", tokenResponse.error()));
  if (tokenResponse->status != 200) {
    return std::unexpected(Error("unexpected response: " + redactSecret(tokenResponse->body)));
  }
  auto tokens = auth::decodeTokens(tokenResponse->body);
  if (!tokens) return std::unexpected(Error::wrap("failed to decode tokens", tokens.error()));

  // The token goes into the query escaped, so that whatever it holds stays
  // one value of one parameter.
  HttpRequest userRequest;
  userRequest.url = apiUrl_ + "/my/user?access_token=" + formEscape(tokens->AccessToken);
  Result<HttpResponse> userResponse = [&]() -> Result<HttpResponse> {
    PIXMORA_CHECK(checkTokenTransport(userRequest.url));
    return client_.send(Context::background(), userRequest);
  }();
  if (!userResponse) return std::unexpected(Error::wrap("failed to get user", userResponse.error()));
  if (userResponse->status != 200) {
    return std::unexpected(Error("unexpected response: " + redactSecret(userResponse->body)));
  }
  auto user = auth::decodeUser(userResponse->body);
  if (!user) return std::unexpected(Error::wrap("failed to decode user", user.error()));

  cache_ = Credentials{
      .AccessToken = tokens->AccessToken,
      .RefreshToken = tokens->RefreshToken,
      .UserID = user->ID,
      .UserEmail = user->Email,
      .Valid = true,
  };
  if (auto saved = db_.SetCredentials(cache_); !saved) {
    return std::unexpected(Error::wrap("failed to save credentials", saved.error()));
  }
  isCachedInitialized_ = true;
  return {};
}

Result<Credentials> AuthManager::Refresh(const Context& ctx, const std::string& accessToken) {
  std::lock_guard lock(mutex_);
  PIXMORA_CHECK(ensureCacheInitialized());
  if (!cache_) return std::unexpected(Error("no credentials"));
  // Another caller refreshed since this one took its token.
  if (accessToken != cache_->AccessToken) return *cache_;
  PIXMORA_CHECK(CheckClientSecret());

  // Programs sharing the store refresh one at a time, each first reading
  // what the one before it stored: the service rotates refresh tokens, so a
  // second refresh with the token the first one used would be refused and
  // sign everybody out.
  auto turn = FileLock::hold(ctx, refreshLockPath_);
  if (!turn) return std::unexpected(Error::wrap("could not take the turn to refresh the sign-in", turn.error()));
  if (adoptStoredTokens()) return *cache_;

  const std::string sent = cache_->RefreshToken;
  std::string form = encodeForm({{"grant_type", "refresh_token"},
                                 {"refresh_token", sent},
                                 {"client_id", clientId_},
                                 {"client_secret", clientSecret_}});
  auto response = PIXMORA_TRY(postToken(ctx, form, /*retry=*/true));
  // Only the service's plain word that this refresh token is no good ends
  // the sign-in; any other failure (a proxy's 403, a wrong client secret, a
  // server error) leaves it as it is, to be tried again.
  if (auth::refusesGrant(response.status, response.body)) {
    // Refused, it ends the sign-in only while it is still the stored one: a
    // program that does not take turns may have stored newer tokens.
    if (adoptStoredTokens()) return *cache_;
    cache_->Valid = false;
    // The refusal stands whether or not the store takes it.
    (void)db_.SetCredentials(cache_);
    return std::unexpected(ErrInvalidAuth);
  }
  if (response.status != 200) {
    return std::unexpected(Error("unexpected response: " + redactSecret(response.body)));
  }
  auto tokens = PIXMORA_TRY(auth::decodeTokens(response.body));
  cache_->AccessToken = tokens.AccessToken;
  cache_->RefreshToken = tokens.RefreshToken;
  // The new tokens are good whether or not the store takes them: failing
  // the request that needed the refresh would fail the export. No write
  // holds the store for long (a listing writes page by page), so the store
  // takes them but for a fault of its own; the next refresh or sign-in
  // writes the record again.
  if (auto stored = db_.SetCredentials(cache_); !stored) {
    logger_.error("could not store the refreshed credentials: " + stored.error().message());
  }
  return *cache_;
}

bool AuthManager::adoptStoredTokens() {
  auto stored = db_.GetCredentials();
  if (!stored || !stored->has_value()) return false;
  const Credentials& other = **stored;
  if (other.UserID != cache_->UserID || !other.Valid) return false;
  if (other.AccessToken == cache_->AccessToken && other.RefreshToken == cache_->RefreshToken) return false;
  cache_ = other;
  return true;
}

Result<void> AuthManager::Logout() {
  std::lock_guard lock(mutex_);
  cache_.reset();
  isCachedInitialized_ = true;
  return db_.SetCredentials(std::nullopt);
}

}  // namespace pixmora
