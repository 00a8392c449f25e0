/*
 * Defines the one shared error object that callers compare by identity.
 */
#include "auth/errors.h"

namespace pixmora {

const Error ErrInvalidAuth("invalid auth");

}  // namespace pixmora
