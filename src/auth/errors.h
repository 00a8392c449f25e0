// The error value of the sign-in package, made once and recognised by
// identity: is(err, ErrInvalidAuth), never by its text.
//
// ErrInvalidAuth ("invalid auth"): nobody is signed in, the credentials were
// refused by the service, or the service keeps refusing fresh tokens.
#pragma once

#include "common/error.h"

namespace pixmora {

extern const Error ErrInvalidAuth;

}  // namespace pixmora
