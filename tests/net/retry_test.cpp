/*
 * These tests cover retrying piece by piece: reading a Retry-After value, choosing the wait before
 * a retry, running an operation until it succeeds, fails for good, runs out of attempts or is
 * cancelled, and telling temporary HTTP statuses from lasting ones. The ErrTemporary tag links
 * them: unexpectedStatusError puts it on a 503, and Retrier::run repeats errors that carry it. The
 * parser is given its current time, so its results are exact, while the Retrier tests that run an
 * operation really wait.
 */
#include "net/retry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace pixmora {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(RetryAfter, SecondsOrAnHttpDate) {
  // All expected waits count from this moment: 08:50:07 is 30 seconds later and 08:51:37 is 120
  // seconds later.
  auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(parseRetryAfter("120", now), milliseconds(120'000));
  EXPECT_EQ(parseRetryAfter(" 0 ", now), milliseconds(0));
  // The three date forms a recipient reads.
  EXPECT_EQ(parseRetryAfter("Sun, 06 Nov 1994 08:50:07 GMT", now), milliseconds(30'000));
  EXPECT_EQ(parseRetryAfter("Sunday, 06-Nov-94 08:50:07 GMT", now), milliseconds(30'000));
  // This form pads a one-digit day with a second space; the next line shows that a single space is
  // read too.
  EXPECT_EQ(parseRetryAfter("Sun Nov  6 08:50:07 1994", now), milliseconds(30'000));
  EXPECT_EQ(parseRetryAfter("Sun Nov 6 08:51:37 1994", now), milliseconds(120'000));
  // A date in the past, or now, is no wait at all: the usual backoff applies.
  EXPECT_EQ(parseRetryAfter("Sun, 06 Nov 1994 08:00:00 GMT", now), std::nullopt);
  EXPECT_EQ(parseRetryAfter("Sun, 06 Nov 1994 08:49:37 GMT", now), std::nullopt);
  EXPECT_EQ(parseRetryAfter("Saturday, 05-Nov-94 08:50:07 GMT", now), std::nullopt);
  // A two-digit year is the nearest one at most 50 years ahead: in 1994,
  // "10" is 2010, and "45" is 1945 (2045 would be 51 years ahead).
  EXPECT_GT(parseRetryAfter("Saturday, 06-Nov-10 08:50:07 GMT", now).value(), milliseconds(15LL * 365 * 86'400'000));
  // Read as 1945 the date is long past and gives no wait; read as 2045 it would give one of 51
  // years.
  EXPECT_EQ(parseRetryAfter("Monday, 06-Nov-45 08:50:07 GMT", now), std::nullopt);
  // Each text breaks the accepted forms in its own way, such as a sign, a fraction, a zone other
  // than GMT, a missing time, trailing text, an unknown month, a four-digit year in the dashed
  // form or a day 32. All of them give nullopt, the same as a past date.
  for (const char* unreadable :
       {"", "soon", "-5", "1.5", "Sun, 06 Nov 1994 08:50:07 CET", "06 Nov 1994", "Sun, 06 Nov 1994 08:50:07 GMT x",
        "Sun, 06 Foo 1994 08:50:07 GMT", "Sunday, 06-Nov-1994 08:50:07 GMT", "Sun Nov  6 08:50:07 1994 GMT",
        "Sun, 32 Nov 1994 08:50:07 GMT"}) {
    EXPECT_EQ(parseRetryAfter(unreadable, now), std::nullopt) << unreadable;
  }
}

// The wait before retry n is firstWait doubled n - 1 times, plus at most a quarter of that, cut at
// maxWait. Retry 3 falls between 4000 and 5000 ms, retry 6 between 32000 and 40000 ms, and retry
// 7, which would start at 64000 ms, is exactly 60000 ms.
TEST(Retrier, WaitsDoubleWithJitterUnderTheCap) {
  Retrier retrier(RetryPolicy{.attempts = 10, .firstWait = 1000ms, .maxWait = 60'000ms});
  // The jitter varies between calls, so the bounds are checked over many rounds.
  for (int round = 0; round < 50; ++round) {
    milliseconds base = 1000ms;
    for (int retry = 1; retry <= 8; ++retry) {
      milliseconds wait = retrier.backoff(retry);
      EXPECT_GE(wait, std::min(base, 60'000ms)) << retry;
      EXPECT_LE(wait, std::min(base + base / 4, 60'000ms)) << retry;
      base *= 2;
    }
  }
}

TEST(Retrier, RetriesTemporaryFailuresOnlyUpToTheAttemptsAndLogsEach) {
  // The process id keeps test runs that go on at the same time out of each other's log.
  auto path = std::filesystem::temp_directory_path() / ("pixmora-retry-" + std::to_string(::getpid()) + ".log");
  // Process ids are reused, and a log left by an earlier run could satisfy the search at the end.
  std::filesystem::remove(path);
  Logger logger(path.string());
  Retrier retrier(RetryPolicy{.attempts = 3, .firstWait = 1ms}, &logger);
  Context ctx = Context::background();

  int calls = 0;
  auto alwaysTemporary = retrier.run(ctx, "GET http://x/a", [&](std::optional<milliseconds>&) -> Result<int> {
    ++calls;
    return std::unexpected(Error::tagged("unexpected status code: 503 Service Unavailable", ErrTemporary));
  });
  // The first call counts as an attempt, so attempts = 3 means two retries. The last error then
  // comes back with its message unchanged.
  EXPECT_EQ(calls, 3);
  ASSERT_FALSE(alwaysTemporary.has_value());
  EXPECT_EQ(alwaysTemporary.error().message(), "unexpected status code: 503 Service Unavailable");

  calls = 0;
  auto permanent = retrier.run(ctx, "GET http://x/a", [&](std::optional<milliseconds>&) -> Result<int> {
    ++calls;
    return std::unexpected(Error("unexpected status code: 403 Forbidden"));
  });
  // An error without the ErrTemporary tag ends the run after one call, whatever its text says.
  EXPECT_EQ(calls, 1);

  calls = 0;
  auto second = retrier.run(ctx, "GET http://x/a", [&](std::optional<milliseconds>& retryAfter) -> Result<int> {
    if (++calls == 1) {
      // Through this reference the operation can pass a wait back along with its error, here none
      // at all.
      retryAfter = 0ms;
      return std::unexpected(Error::tagged("GET \"http://x/a\": Connection refused", ErrTemporary));
    }
    return 42;
  });
  EXPECT_EQ(second, 42);

  // The logger is still open here, so the lines must have reached the file by the time run()
  // returns.
  std::ifstream in(path);
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(
      log.find("ERROR | retrying GET http://x/a in 0.0 s (attempt 2 of 3): GET \"http://x/a\": Connection refused"),
      std::string::npos)
      << log;
  std::filesystem::remove(path);
}

TEST(Retrier, ACancelEndsTheWaitAtOnce) {
  // An uninterrupted first wait would last at least 60 seconds, so staying under the 30 second
  // limit below proves that the cancel cut it short.
  Retrier retrier(RetryPolicy{.attempts = 5, .firstWait = 60'000ms});
  Context ctx = Context::background().child();
  // The thread holds its own copy of the context, and a cancel through that copy also reaches the
  // ctx given to run().
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto result = retrier.run(ctx, "GET http://x/a", [&](std::optional<milliseconds>&) -> Result<int> {
    return std::unexpected(Error::tagged("temporary", ErrTemporary));
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_FALSE(result.has_value());
  // The caller gets the cancellation, not the temporary error that led to the wait.
  EXPECT_TRUE(is(result.error(), Context::canceledError()));
}

TEST(TemporaryStatus, TheStatusesWorthAnotherAttempt) {
  for (int status : {408, 429, 500, 502, 503, 504}) EXPECT_TRUE(isTemporaryStatus(status)) << status;
  // Being a 5xx status is not enough: 501 and 505 are not retried.
  for (int status : {200, 206, 400, 401, 403, 404, 410, 416, 501, 505})
    EXPECT_FALSE(isTemporaryStatus(status)) << status;
  HttpResponseHead head{.status = 503, .reason = "Service Unavailable"};
  Error err = unexpectedStatusError(head);
  EXPECT_EQ(err.message(), "unexpected status code: 503 Service Unavailable");
  EXPECT_TRUE(is(err, ErrTemporary));
  head.status = 403;
  head.reason = "Forbidden";
  EXPECT_FALSE(is(unexpectedStatusError(head), ErrTemporary));
}

}  // namespace
}  // namespace pixmora
