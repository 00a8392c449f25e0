// The token endpoint's answer: tokens of well-formed text or a clean error;
// and whether an answer refuses the grant, which only a 400 can.
#include <cstddef>
#include <cstdint>

#include "auth/auth_manager.h"
#include "fuzz_checks.h"

using namespace pixmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fuzz::asText(data, size);
  auto tokens = auth::decodeTokens(body);
  fuzz::expectCleanError(tokens);
  if (tokens) {
    fuzz::expectJsonSafe(tokens->AccessToken, "access token is well-formed");
    fuzz::expectJsonSafe(tokens->RefreshToken, "refresh token is well-formed");
  }
  fuzz::expect(!auth::refusesGrant(200, body) && !auth::refusesGrant(401, body), "only a 400 refuses");
  (void)auth::refusesGrant(400, body);
  return 0;
}
