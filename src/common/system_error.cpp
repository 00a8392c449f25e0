/*
 * Composes the "op path: reason" text before looking at which errno it is, so tagged and plain
 * errors read alike.
 */
#include "common/system_error.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace pixmora {

const Error ErrNoSpace("no space left");

Error systemError(std::string_view op, std::string_view path, int error) {
  std::string text = std::string(op) + " " + std::string(path) + ": " + std::strerror(error);
  if (error == ENOSPC || error == EDQUOT) return Error::tagged(std::move(text), ErrNoSpace);
  return Error(std::move(text));
}

}  // namespace pixmora
