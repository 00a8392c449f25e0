#include "api/errors.h"

namespace pixmora {

const Error ErrNotFound("not found");

}  // namespace pixmora
