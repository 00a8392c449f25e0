// The two error values of the sign-in package, made once and recognised by
// identity: is(err, ErrInvalidAuth), never by their text.
//
// ErrInvalidAuth ("invalid auth"): nobody is signed in, the credentials were
// refused by the service, or the service keeps refusing fresh tokens.
// ErrNotFound ("not found"): a download answered 404.
#pragma once

#include "common/error.h"

namespace pixmora {

extern const Error ErrInvalidAuth;
extern const Error ErrNotFound;

}  // namespace pixmora
