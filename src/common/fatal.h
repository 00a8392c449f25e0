// fatal(): the end of the process on an error nothing can recover from.
//
// Writes "YYYY/MM/DD HH:MM:SS text" in local time to standard error and
// exits with status 1 at once, running no clean-up. Callable from any thread.
#pragma once

#include <string_view>

#include "common/error.h"

namespace pixmora {

[[noreturn]] void fatal(std::string_view text);
[[noreturn]] inline void fatal(const Error& err) { fatal(err.message()); }

}  // namespace pixmora
