#include "common/error.h"

#include "common/utf8.h"

namespace pixmora {

// A message often quotes what a service sent (a body, a header, a reason
// phrase); kept well-formed here, it can go into any JSON record safely.
Error::Error(std::string message)
    : node_(std::make_shared<const Node>(
          Node{utf8::isWellFormed(message) ? std::move(message) : utf8::repaired(message), nullptr})) {}

Error Error::wrap(std::string_view phrase, const Error& cause) {
  Error err(std::string(phrase) + ": " + cause.message());
  err.node_ = std::make_shared<const Node>(Node{err.message(), std::make_shared<const Error>(cause)});
  return err;
}

Error Error::tagged(std::string message, const Error& kind) {
  Error err(std::move(message));
  err.node_ = std::make_shared<const Node>(Node{err.message(), std::make_shared<const Error>(kind)});
  return err;
}

bool Error::is(const Error& target) const {
  for (const Error* err = this; err != nullptr; err = err->cause()) {
    if (err->same(target)) return true;
  }
  return false;
}

}  // namespace pixmora
