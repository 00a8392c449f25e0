/*
 * Tracks codes, access tokens and refresh tokens in three containers under one mutex. A code or
 * refresh token is removed when redeemed, and the caller then asks issue() for a new pair as a
 * separate step. Access tokens stay in their map, where accept() judges them by age, uses and the
 * expired mark.
 */
#include "devserver/token_store.h"

#include "devserver/random_text.h"

namespace pixmora::devserver {

std::string TokenStore::newCode(std::string state) {
  std::string code = randomHex(16);
  std::lock_guard lock(mutex_);
  codes_[code] = std::move(state);
  return code;
}

bool TokenStore::redeemCode(const std::string& code, const std::string& state) {
  std::lock_guard lock(mutex_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return false;
  bool stateOk = it->second == state;
  codes_.erase(it);
  return stateOk;
}

TokenStore::Refresh TokenStore::redeemRefresh(const std::string& refreshToken, bool refuse) {
  std::lock_guard lock(mutex_);
  // Looked up before the fault applies, so an unknown token is Unknown even while refreshes are
  // refused.
  if (!refresh_.contains(refreshToken)) return Refresh::Unknown;
  if (refuse) return Refresh::Refused;
  refresh_.erase(refreshToken);
  return Refresh::Redeemed;
}

Tokens TokenStore::issue() { return issue({}, {}); }

Tokens TokenStore::issue(const std::string& accessToken, const std::string& refreshToken) {
  Tokens t{.accessToken = accessToken.empty() ? randomHex(20) : accessToken,
           .refreshToken = refreshToken.empty() ? randomHex(20) : refreshToken};
  std::lock_guard lock(mutex_);
  // A chosen token issued again is new again.
  access_.insert_or_assign(t.accessToken, AccessToken{.issued = Clock::now(), .uses = 0, .expired = false});
  refresh_.insert(t.refreshToken);
  return t;
}

bool TokenStore::accept(const std::string& token, const Faults& faults) {
  std::lock_guard lock(mutex_);
  auto it = access_.find(token);
  if (it == access_.end() || it->second.expired) return false;
  if (faults.tokenLifetime && Clock::now() - it->second.issued >= *faults.tokenLifetime) return false;
  // With a limit of 2, counts 0 and 1 pass and the third request fails; refused requests are not
  // counted.
  if (faults.tokenMaxUses && it->second.uses >= *faults.tokenMaxUses) return false;
  ++it->second.uses;
  return true;
}

void TokenStore::expireAll() {
  std::lock_guard lock(mutex_);
  // Marked, not erased; issuing the same text again replaces the entry and clears the mark.
  for (auto& [token, info] : access_) info.expired = true;
}

void TokenStore::revokeAllRefresh() {
  std::lock_guard lock(mutex_);
  refresh_.clear();
}

}  // namespace pixmora::devserver
