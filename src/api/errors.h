// The error value of the service's API, made once and recognised by
// identity: is(err, ErrNotFound), never by its text.
//
// ErrNotFound ("not found"): a download answered 404.
#pragma once

#include "common/error.h"

namespace pixmora {

extern const Error ErrNotFound;

}  // namespace pixmora
