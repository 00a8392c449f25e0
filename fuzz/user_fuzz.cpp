// The user endpoint's answer: an id and an address of well-formed text, or
// a clean error.
#include <cstddef>
#include <cstdint>

#include "auth/auth_manager.h"
#include "fuzz_checks.h"

using namespace pixmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto user = auth::decodeUser(fuzz::asText(data, size));
  fuzz::expectCleanError(user);
  if (user) {
    fuzz::expectJsonSafe(user->ID, "user id is well-formed");
    fuzz::expectJsonSafe(user->Email, "address is well-formed");
  }
  return 0;
}
