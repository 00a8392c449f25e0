#include "auth/errors.h"

namespace pixmora {

const Error ErrInvalidAuth("invalid auth");
const Error ErrNotFound("not found");

}  // namespace pixmora
