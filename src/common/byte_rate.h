// Byte rates as people write them on a command line or in a variable:
// "800K", "2.5M", "1G", "65536", or "off". K, M and G are 1024-based (a
// kibibyte and its multiples), as rsync and rclone read them, and the
// letters may be of either case; a bare number is bytes. Pure functions:
// any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pixmora {

// The smallest limit taken: below it, a transfer would wait so long between
// pieces that it looks stalled.
inline constexpr int64_t kSmallestByteRate = 1024;

// Bytes per second; 0 for "off" or "0" (no limit). Error, to be put after
// the setting's name: "must be a rate in bytes per second such as 800K or
// 2.5M (K = 1024), or off, not \"fast\"", or "must be at least 1K, not
// \"100\"".
Result<int64_t> parseByteRate(std::string_view text);

}  // namespace pixmora
