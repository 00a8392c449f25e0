#include "common/error.h"

namespace pixmora {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error Error::wrap(std::string_view phrase, const Error& cause) {
  Error err(std::string(phrase) + ": " + cause.message());
  err.node_ = std::make_shared<const Node>(
      Node{err.message(), std::make_shared<const Error>(cause)});
  return err;
}

Error Error::describe(std::string_view phrase, const Error& cause) {
  return Error(std::string(phrase) + ": " + cause.message());
}

Error Error::tagged(std::string message, const Error& kind) {
  Error err(std::move(message));
  err.node_ = std::make_shared<const Node>(
      Node{err.message(), std::make_shared<const Error>(kind)});
  return err;
}

bool Error::is(const Error& target) const {
  for (const Error* err = this; err != nullptr; err = err->cause()) {
    if (err->same(target)) return true;
  }
  return false;
}

}  // namespace pixmora
