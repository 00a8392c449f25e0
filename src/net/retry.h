// Retrier: tries a request again after a temporary failure.
//
// A failure is temporary when is(err, ErrTemporary) holds: the transport's
// own (no connection, a stall, a cut transfer) and the statuses 408, 429,
// 500, 502, 503 and 504 once a caller has marked them with
// temporaryStatusError(). Waits double from the first (1 s, 2 s, 4 s, 8 s
// by default) with up to a quarter more at random, never over the cap; a
// Retry-After of the answer (seconds or an HTTP date) is honoured instead,
// up to its own cap. Each retry is logged with its cause. The wait ends at
// once when the caller's context does, with the context's error.
//
// Immutable once made; any thread may use one at the same time as others.
// The Logger, when given, outlives it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "common/logger.h"
#include "common/settings.h"
#include "net/http_client.h"

namespace pixmora {

struct RetryPolicy {
  int attempts = 5;  // in all, the first one included
  std::chrono::milliseconds firstWait{1000};
  std::chrono::milliseconds maxWait{60'000};
  std::chrono::milliseconds maxRetryAfter{5 * 60'000};

  // One attempt, no retry.
  static RetryPolicy once() { return RetryPolicy{.attempts = 1}; }
  // PIXMORA_RETRIES and PIXMORA_RETRY_WAIT_MS.
  static RetryPolicy fromSettings(const Settings& settings) {
    return RetryPolicy{.attempts = settings.retries, .firstWait = std::chrono::milliseconds(settings.retryWaitMs)};
  }
};

// True for 408, 429, 500, 502, 503 and 504.
bool isTemporaryStatus(int status);

// "unexpected status code: 503 Service Unavailable", marked temporary when
// the status is.
Error unexpectedStatusError(const HttpResponseHead& head);

// `options` with the limits of PIXMORA_CONNECT_SECONDS and PIXMORA_STALL_SECONDS.
inline HttpClientOptions withLimits(HttpClientOptions options, const Settings& settings) {
  options.connectLimit = std::chrono::seconds(settings.connectSeconds);
  options.stallLimit = std::chrono::seconds(settings.stallSeconds);
  return options;
}

// An HTTP date in any of the three forms recipients must read (RFC 9110,
// 5.6.7): "Sun, 06 Nov 1994 08:49:37 GMT" (the one senders must use),
// "Sunday, 06-Nov-94 08:49:37 GMT" (RFC 850) and "Sun Nov  6 08:49:37 1994"
// (asctime). A two-digit year is the nearest such year that is not more
// than 50 years ahead of `now`. Nothing when `text` is none of them.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text,
                                                                   std::chrono::system_clock::time_point now);

// The wait a Retry-After value asks for: delta seconds or an HTTP date
// (relative to `now`); nothing when the value is absent or unreadable.
std::optional<std::chrono::milliseconds> parseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

class Retrier {
 public:
  explicit Retrier(RetryPolicy policy = RetryPolicy::once(), Logger* logger = nullptr)
      : policy_(policy), logger_(logger) {}

  const RetryPolicy& policy() const { return policy_; }

  // The wait before retry `retry` (1 for the wait after the first attempt).
  std::chrono::milliseconds backoff(int retry) const;

  // After attempt `attempt` (1-based) failed with `err`: waits and gives
  // true when another attempt should follow; false when `err` is not
  // temporary or the attempts are used up. The context's error when it
  // ended during the wait. `what` names the request in the log line.
  Result<bool> again(const Context& ctx, int attempt, const Error& err, std::string_view what,
                     std::optional<std::chrono::milliseconds> retryAfter = std::nullopt) const;

  // Sends with `send` (giving a Result<HttpResponse>) until the answer is
  // neither a temporary failure nor a temporary status; once the attempts
  // are used up, the last answer or error is given back as it is, for the
  // caller to judge. The context's error when it ended during a wait.
  template <typename Send>
  Result<HttpResponse> send(const Context& ctx, std::string_view what, Send&& sendOnce) const {
    for (int n = 1;; ++n) {
      Result<HttpResponse> response = sendOnce();
      std::optional<std::chrono::milliseconds> retryAfter;
      std::optional<Error> failure;
      if (!response) {
        failure = response.error();
      } else if (isTemporaryStatus(response->status)) {
        failure = unexpectedStatusError(*response);
        retryAfter = parseRetryAfter(response->header("Retry-After"));
      } else {
        return response;
      }
      auto retry = again(ctx, n, *failure, what, retryAfter);
      if (!retry) return std::unexpected(retry.error());
      if (!*retry) return response;
    }
  }

  // Runs `attempt` (called with a std::optional<milliseconds>& where it may
  // put an answer's Retry-After) until it succeeds, fails for good or the
  // attempts are used up; gives its last result.
  template <typename Attempt>
  auto run(const Context& ctx, std::string_view what, Attempt&& attempt) const
      -> decltype(attempt(std::declval<std::optional<std::chrono::milliseconds>&>())) {
    for (int n = 1;; ++n) {
      std::optional<std::chrono::milliseconds> retryAfter;
      auto result = attempt(retryAfter);
      if (result) return result;
      auto retry = again(ctx, n, result.error(), what, retryAfter);
      if (!retry) return std::unexpected(retry.error());
      if (!*retry) return result;
    }
  }

 private:
  RetryPolicy policy_;
  Logger* logger_;
};

}  // namespace pixmora
