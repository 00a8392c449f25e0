// systemError: the Error of a failed system call on a file, in the one form
// the program writes them, "OP PATH: REASON" ("open /a/b: Permission
// denied"), and ErrNoSpace, which marks the ones a full disk caused.
// Pure; any thread may call it.
#pragma once

#include <string_view>

#include "common/error.h"

namespace pixmora {

// Marks a write refused because the disk (or the user's quota) is full.
extern const Error ErrNoSpace;

// "OP PATH: REASON" for the errno `error`, read before anything else could
// change it; tagged ErrNoSpace for a full disk or quota.
Error systemError(std::string_view op, std::string_view path, int error);

}  // namespace pixmora
