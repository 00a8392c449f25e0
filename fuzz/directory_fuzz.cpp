// A directory's answer: a record of well-formed texts, or a clean error.
#include <cstddef>
#include <cstdint>

#include "api/api.h"
#include "fuzz_checks.h"

using namespace pixmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto directory = api::decodeDirectory(fuzz::asText(data, size));
  fuzz::expectCleanError(directory);
  if (directory) {
    fuzz::expectJsonSafe(directory->ID, "id is well-formed");
    fuzz::expectJsonSafe(directory->Name, "name is well-formed");
    fuzz::expectJsonSafe(directory->ParentID, "parent id is well-formed");
  }
  return 0;
}
