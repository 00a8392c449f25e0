// The count header: a number of media, written back the same way it was
// read (a sign and zeros aside), never below zero; or a clean error.
#include <cstddef>
#include <cstdint>

#include "api/api.h"
#include "fuzz_checks.h"

using namespace pixmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view header = fuzz::asText(data, size);
  auto count = api::decodeMediaCount(header);
  fuzz::expectCleanError(count);
  if (count) {
    fuzz::expect(*count >= 0, "count below zero");
    std::string_view digits = header;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    fuzz::expect(digits == std::to_string(*count), "the count is the header's digits", header);
  }
  return 0;
}
