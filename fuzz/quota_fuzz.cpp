// The quota's answer: bytes used, never below zero, or a clean error.
#include <cstddef>
#include <cstdint>

#include "api/api.h"
#include "fuzz_checks.h"

using namespace pixmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto used = api::decodeQuota(fuzz::asText(data, size));
  fuzz::expectCleanError(used);
  if (used) fuzz::expect(*used >= 0, "bytes used below zero", std::to_string(*used));
  return 0;
}
