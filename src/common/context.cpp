#include "common/context.h"

#include <utility>

namespace pixmora {

Context Context::background() { return Context(std::make_shared<ContextState>()); }

Context Context::child() const {
  auto childState = std::make_shared<ContextState>();
  std::weak_ptr<ContextState> weak = childState;
  // The parent holds only a weak link, so finished children cost nothing
  // beyond a small callback until the parent itself goes away.
  Context childContext(childState);
  auto registration = onCancel([weak] {
    if (auto state = weak.lock()) Context(state).cancel();
  });
  childState->parentLink = std::make_shared<Registration>(std::move(registration));
  return childContext;
}

void Context::cancel() const {
  std::list<std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    callbacks.swap(state_->callbacks);
  }
  state_->cancelledCv.notify_all();
  for (auto& callback : callbacks) callback();
}

bool Context::done() const { return state_->cancelled.load(std::memory_order_acquire); }

const Error& Context::canceledError() {
  static const Error kCanceled("context canceled");
  return kCanceled;
}

std::optional<Error> Context::err() const {
  if (done()) return canceledError();
  return std::nullopt;
}

bool Context::sleepFor(std::chrono::steady_clock::duration duration) const {
  std::unique_lock lock(state_->mutex);
  return !state_->cancelledCv.wait_for(lock, duration, [&] { return state_->cancelled.load(); });
}

Context::Registration Context::onCancel(std::function<void()> callback) const {
  Registration registration;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      registration.state_ = state_;
      registration.it_ = state_->callbacks.insert(state_->callbacks.end(), std::move(callback));
      registration.active_ = true;
      return registration;
    }
  }
  callback();
  return registration;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    it_ = other.it_;
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

Context::Registration::~Registration() { release(); }

void Context::Registration::release() {
  if (!active_) return;
  active_ = false;
  // Keep the state alive until the lock on its mutex has been released: this
  // may be the last reference to it.
  std::shared_ptr<ContextState> state = std::move(state_);
  std::lock_guard lock(state->mutex);
  // After cancel() the list was swapped out; the iterator then points into
  // the detached list, which cancel() owns, so only erase while still listed.
  if (!state->cancelled) state->callbacks.erase(it_);
}

}  // namespace pixmora
