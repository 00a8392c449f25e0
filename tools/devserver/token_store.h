// TokenStore: the sign-in state of the stand-in service: authorisation
// codes waiting for their exchange, the access tokens issued (with their age
// and uses) and the refresh tokens still good.
//
// Threads: every member is safe to call from any thread; one mutex guards
// all of it. Owned by the server, which outlives its workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "devserver/devserver.h"

namespace pixmora::devserver {

class TokenStore {
 public:
  // A new authorisation code, good for one exchange with the same `state`.
  std::string newCode(std::string state);
  // Uses up `code`, right or wrong: true when it was issued and with `state`.
  bool redeemCode(const std::string& code, const std::string& state);

  enum class Refresh {
    Unknown,   // never issued, used already or revoked
    Refused,   // good, but the fault refuse_refresh holds: kept
    Redeemed,  // good and now used up: every refresh gives a new pair
  };
  Refresh redeemRefresh(const std::string& refreshToken, bool refuse);

  Tokens issue();
  // Issues these tokens; an empty one is made random as issue() makes it.
  Tokens issue(const std::string& accessToken, const std::string& refreshToken);
  // Whether `token` is accepted for one more request under the faults'
  // lifetime and use limits; uses it up by one.
  bool accept(const std::string& token, const Faults& faults);

  // Every access token issued so far answers 401 from now on.
  void expireAll();
  // Every refresh token issued so far is refused from now on.
  void revokeAllRefresh();

 private:
  using Clock = std::chrono::steady_clock;
  struct AccessToken {
    Clock::time_point issued;
    std::uint64_t uses = 0;
    bool expired = false;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, std::string> codes_;   // guarded by mutex_: code -> state
  std::unordered_map<std::string, AccessToken> access_;  // guarded by mutex_
  std::unordered_set<std::string> refresh_;              // guarded by mutex_: live refresh tokens
};

}  // namespace pixmora::devserver
