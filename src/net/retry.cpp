/*
 * Decides whether a failed request gets another attempt and how long to wait before it. A
 * temporary status becomes an error tagged ErrTemporary, and again() goes on only for errors with
 * that tag. The wait is the parsed Retry-After if there is one, else the doubling backoff, each
 * under its own cap. No attempt count is kept here: callers pass it in, starting at 1.
 */
#include "net/retry.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <random>

namespace pixmora {
namespace {

using std::chrono::milliseconds;

// Zero-based, as tm_mon wants it: "Nov" gives 10. The match is case-sensitive.
std::optional<int> monthNumber(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto found = std::ranges::find(kMonths, name);
  if (found == kMonths.end()) return std::nullopt;
  return static_cast<int>(found - kMonths.begin());
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text,
                                                                   std::chrono::system_clock::time_point now) {
  std::string copy(text);
  // Each buffer is one byte larger than the width its sscanf conversions allow, for the
  // terminating NUL.
  char weekday[10] = {};
  char month[4] = {};
  char zone[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  int consumed = 0;
  bool twoDigitYear = false;
  // sscanf doesn't count %n in its result, so `consumed` is checked apart: it rejects text left
  // over after the last field, such as "GMT+1".
  auto whole = [&](int fields, int wanted) { return fields == wanted && static_cast<size_t>(consumed) == copy.size(); };
  if (whole(std::sscanf(copy.c_str(), "%3[A-Za-z], %2d %3s %4d %2d:%2d:%2d %3s%n", weekday, &day, month, &year, &hour,
                        &minute, &second, zone, &consumed),
            8)) {
  } else if (whole(std::sscanf(copy.c_str(), "%9[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d %3s%n", weekday, &day, month,
                               &year, &hour, &minute, &second, zone, &consumed),
                   8)) {
    twoDigitYear = true;
  } else if (whole(std::sscanf(copy.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", weekday, month, &day, &hour,
                               &minute, &second, &year, &consumed),
                   7)) {
    // This form carries no zone; filling it in lets it pass the check shared by all three.
    std::strcpy(zone, "GMT");
  } else {
    return std::nullopt;
  }
  if (std::string_view(zone) != "GMT") return std::nullopt;
  auto monthIndex = monthNumber(month);
  // Second 60 is let through for leap seconds; timegm() carries it into the next minute.
  if (!monthIndex || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (twoDigitYear) {
    std::time_t nowTime = std::chrono::system_clock::to_time_t(now);
    std::tm nowTm{};
    ::gmtime_r(&nowTime, &nowTm);
    int thisYear = nowTm.tm_year + 1900;
    // Starts in the century of `now`, then shifts by one if too far off: in 2025, "94" becomes
    // 2094, which is past 2075, so 1994.
    year += thisYear / 100 * 100;
    if (year > thisYear + 50) year -= 100;
    if (year < thisYear - 50) year += 100;
  }
  std::tm tm{};
  tm.tm_mday = day;
  tm.tm_mon = *monthIndex;
  tm.tm_year = year - 1900;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::time_t at = ::timegm(&tm);
  if (at == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(at);
}

std::string seconds(milliseconds wait) {
  // Rounds to the nearest tenth in integers: 1250 ms gives 13 tenths, "1.3 s".
  auto tenths = (wait.count() + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

bool isTemporaryStatus(int status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

Error unexpectedStatusError(const HttpResponseHead& head) {
  std::string text = "unexpected status code: " + head.statusText();
  if (isTemporaryStatus(head.status)) return Error::tagged(std::move(text), ErrTemporary);
  return Error(std::move(text));
}

std::optional<milliseconds> parseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::ranges::all_of(value, [](unsigned char c) { return std::isdigit(c) != 0; })) {
    // Nine digits still fit in 64 bits once multiplied by 1000; again() cuts the maximum down to
    // maxRetryAfter.
    if (value.size() > 9) return milliseconds::max();  // absurdly far: the cap applies
    return milliseconds(std::stoll(std::string(value)) * 1000);
  }
  auto at = parseHttpDate(value, now);
  // A date already past says nothing of when the service will be back (the
  // clocks may differ, too): the usual backoff then, not a retry at once.
  if (!at || *at <= now) return std::nullopt;
  return std::chrono::duration_cast<milliseconds>(*at - now);
}

milliseconds Retrier::backoff(int retry) const {
  milliseconds base = policy_.firstWait;
  // Doubling stops once the cap is reached, so a large `retry` can't overflow. With a first wait
  // of 1000 ms, retry 3 has a base of 4000 and waits 4000 to 5000 ms.
  for (int i = 1; i < retry && base < policy_.maxWait; ++i) base *= 2;
  // Up to a quarter more, so that many clients failing together do not
  // come back together.
  thread_local std::minstd_rand random(std::random_device{}());
  auto spread = base.count() / 4;
  auto jitter = spread > 0 ? std::uniform_int_distribution<long long>(0, spread)(random) : 0;
  return std::min(policy_.maxWait, base + milliseconds(jitter));
}

Result<bool> Retrier::again(const Context& ctx, int attempt, const Error& err, std::string_view what,
                            std::optional<milliseconds> retryAfter) const {
  // Checked first, so a cancelled context gives its own error even when `err` is final or the
  // attempts are used up.
  if (ctx.done()) return std::unexpected(Context::canceledError());
  if (!is(err, ErrTemporary) || attempt >= policy_.attempts) return false;
  milliseconds wait = retryAfter ? std::min(*retryAfter, policy_.maxRetryAfter) : backoff(attempt);
  if (logger_ != nullptr) {
    logger_->error("retrying " + std::string(what) + " in " + seconds(wait) + " (attempt " +
                   std::to_string(attempt + 1) + " of " + std::to_string(policy_.attempts) + "): " + err.message());
  }
  if (!ctx.sleepFor(wait)) return std::unexpected(Context::canceledError());
  return true;
}

}  // namespace pixmora
