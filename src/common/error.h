// Error: the one failure type of the program, passed as a value.
//
// An Error carries a message and, when it wraps another error, that cause.
// Copies share identity, so a sentinel made once (ErrNotFound, ErrInvalidAuth)
// is recognised with is() however far up it travelled inside wrappers.
// A message is always well-formed UTF-8: bytes that are not are shown as
// "\xFF". Immutable and safe to copy between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace pixmora {

class Error {
 public:
  explicit Error(std::string message);

  // "phrase: cause" with the cause reachable through cause() and is().
  static Error wrap(std::string_view phrase, const Error& cause);
  // `message` as it stands, with `kind` reachable through is(): marks an
  // error as one of a kind (a temporary failure, say) without changing its
  // text.
  static Error tagged(std::string message, const Error& kind);

  const std::string& message() const { return node_->message; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

  // True when this error, or any error it wraps, is `target` itself.
  bool is(const Error& target) const;
  bool same(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

inline bool is(const Error& err, const Error& target) { return err.is(target); }

template <typename T>
using Result = std::expected<T, Error>;

// Returns the error of `expr` from the enclosing function, or yields its value.
#define PIXMORA_TRY(expr)                                                          \
  __extension__({                                                                  \
    auto&& pixmora_try_result_ = (expr);                                           \
    if (!pixmora_try_result_) return std::unexpected(pixmora_try_result_.error()); \
    std::move(*pixmora_try_result_);                                               \
  })

// Returns the error of a Result<void> `expr` from the enclosing function.
#define PIXMORA_CHECK(expr)                                          \
  do {                                                               \
    if (auto pixmora_check_result_ = (expr); !pixmora_check_result_) \
      return std::unexpected(pixmora_check_result_.error());         \
  } while (false)

}  // namespace pixmora
