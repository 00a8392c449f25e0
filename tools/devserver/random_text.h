// Random texts for the secrets the stand-in service hands out: codes,
// tokens, its client secret and its download signing key. Callable from any
// thread.
#pragma once

#include <cstddef>
#include <string>

namespace pixmora::devserver {

// `bytes` random bytes as lower-case hex digits.
std::string randomHex(std::size_t bytes);

// A random version 4 UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string randomUuid();

}  // namespace pixmora::devserver
