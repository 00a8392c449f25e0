// Context: cancellation shared down a tree of work.
//
// A Context is a cheap handle; copies refer to the same node. Cancelling a
// node cancels all its children; a child's cancel never reaches its parent.
// Waiters (a transfer loop, a sleeping timer, a channel) either poll done()
// or register a callback with onCancel(). All members are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "common/error.h"

namespace pixmora {

class Context {
 public:
  // A root that is never cancelled unless cancel() is called on it.
  static Context background();

  // A cancellable child: cancelled when this context or its child handle is.
  Context child() const;

  void cancel() const;
  bool done() const;
  // "context canceled" once cancelled, otherwise nothing.
  std::optional<Error> err() const;

  // The error every cancelled context reports.
  static const Error& canceledError();

  // Sleeps up to `duration`; returns false when the context ended first.
  bool sleepFor(std::chrono::steady_clock::duration duration) const;

  // Calls `callback` once when the context is cancelled (at once if it is
  // already); the registration ends with the returned handle.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept { *this = std::move(other); }
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    std::shared_ptr<struct ContextState> state_;
    std::list<std::function<void()>>::iterator it_;
    bool active_ = false;
    void release();
  };
  [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

 private:
  explicit Context(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<ContextState> state_;
};

struct ContextState {
  std::mutex mutex;
  std::condition_variable cancelledCv;
  // Written under mutex; read without it by done(), which hot loops poll.
  std::atomic<bool> cancelled = false;
  std::list<std::function<void()>> callbacks;  // guarded by mutex
  // Keeps this node's link in its parent's callbacks until this node goes.
  std::shared_ptr<void> parentLink;
};

}  // namespace pixmora
