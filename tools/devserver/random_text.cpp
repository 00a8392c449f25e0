/*
 * Turns bytes from OpenSSL's generator into lower-case hex, two digits a byte. A UUID is 16 such
 * bytes, 32 digits, with two of them overwritten to mark its version and variant before the dashes
 * go in.
 */
#include "devserver/random_text.h"

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace pixmora::devserver {

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // The system's random source failed: fall back to the clock and a
    // counter, still unique within this process.
    static std::atomic<std::uint64_t> counter = 0;
    std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      (counter.fetch_add(1) * 0x9e3779b97f4a7c15ULL);
    for (unsigned char& c : raw) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      c = static_cast<unsigned char>(x >> 56);
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string randomUuid() {
  std::string h = randomHex(16);
  h[12] = '4';
  // The variant digit must be 8, 9, a or b, so the drawn digit's character code picks one: 'a' is
  // 97, 97 % 4 is 1, giving '9'.
  h[16] = "89ab"[h[16] % 4];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

}  // namespace pixmora::devserver
