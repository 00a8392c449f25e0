/*
 * Sends API requests with the signed-in user's bearer token. Get and Head go through sendWhole,
 * which collects the whole body inside the Retrier; Stream and StreamWith make a single pass into
 * a sink. Both ways meet in sendAuthorized, which prepares URL and token, calls the given lambda
 * for each attempt and looks only at the status it returns. The answer itself reaches the caller
 * through a variable the lambda captures and overwrites.
 */
#include "auth/client.h"

#include "auth/errors.h"
#include "auth/token_transport.h"
#include "net/url.h"

namespace pixmora {
namespace {

constexpr std::string_view kUserIdPlaceholder = ":userid";
// A service that keeps answering 401 to freshly refreshed tokens would keep
// a request going for ever; three refreshes are plenty for one request.
constexpr int kMaxRefreshesPerRequest = 3;

std::string replaceAll(std::string text, std::string_view from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // expanded again. `from` must not be empty, or the loop would never end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string redactedUrl(const std::string& url) {
  auto parsed = parseUrl(url);
  if (parsed) return parsed->redacted;
  // A URL that does not parse still loses its query and fragment: "host/p?code=1#z" gives
  // "host/p".
  return url.substr(0, url.find_first_of("?#"));
}

Result<void> Client::sendAuthorized(const Context& ctx, HttpRequest request, const Attempt& attempt) {
  auto credentials = PIXMORA_TRY(authManager_.GetCredentials());
  if (!credentials || !credentials->Valid) return std::unexpected(ErrInvalidAuth);

  // The id is escaped: whatever the service calls its user, it stays one
  // path segment or one parameter value.
  request.url = replaceAll(std::move(request.url), kUserIdPlaceholder, pathEscape(credentials->UserID));
  // Checked on the final URL and before the token is put in, so that a refused address never
  // reaches an attempt.
  PIXMORA_CHECK(checkTokenTransport(request.url));

  std::string token = credentials->AccessToken;
  for (int refreshes = 0;; ++refreshes) {
    request.setHeader("Authorization", "Bearer " + token);
    int status = PIXMORA_TRY(attempt(request));
    if (status != 401) return {};
    // Tested before refreshing: `refreshes` is 0, 1 and 2 on the 401s that lead to a refresh, and
    // 3 on the one that ends the request.
    if (refreshes == kMaxRefreshesPerRequest) return std::unexpected(ErrInvalidAuth);
    // Refresh with the token this attempt carried: if another request has
    // refreshed meanwhile, this gets the new token without a second request.
    Credentials fresh = PIXMORA_TRY(authManager_.Refresh(ctx, token));
    if (!fresh.Valid) return std::unexpected(ErrInvalidAuth);
    token = std::move(fresh.AccessToken);
  }
}

Result<HttpResponse> Client::sendWhole(const Context& ctx, std::string method, const std::string& url) {
  // Each retry starts afresh here: a new request, credentials read again and the refresh count
  // back at zero.
  auto once = [&]() -> Result<HttpResponse> {
    HttpRequest request;
    request.method = method;
    request.url = url;
    HttpResponse response;
    PIXMORA_CHECK(sendAuthorized(ctx, std::move(request), [&](const HttpRequest& attempt) -> Result<int> {
      response = PIXMORA_TRY(inner_.send(ctx, attempt));
      return response.status;
    }));
    return response;
  };
  return retrier_.send(ctx, method + " " + redactedUrl(url), once);
}

Result<HttpResponse> Client::Get(const Context& ctx, const std::string& url) { return sendWhole(ctx, "GET", url); }

Result<HttpResponse> Client::Head(const Context& ctx, const std::string& url) { return sendWhole(ctx, "HEAD", url); }

Result<HttpResponseHead> Client::Stream(const Context& ctx, const std::string& url, BodySink& sink) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  HttpResponseHead head;
  PIXMORA_CHECK(sendAuthorized(ctx, std::move(request), [&](const HttpRequest& attempt) -> Result<int> {
    head = PIXMORA_TRY(inner_.stream(ctx, attempt, [&](const HttpResponseHead& answer) -> BodySink* {
      return answer.status == 200 ? &sink : nullptr;
    }));
    return head.status;
  }));
  return head;
}

Result<HttpResponseHead> Client::StreamWith(const Context& ctx, const std::string& url, const HttpHeaders& headers,
                                            const HttpClient::SinkChooser& chooseSink) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  for (const auto& [name, value] : headers) request.setHeader(name, value);
  HttpResponseHead head;
  PIXMORA_CHECK(sendAuthorized(ctx, std::move(request), [&](const HttpRequest& attempt) -> Result<int> {
    head = PIXMORA_TRY(inner_.stream(ctx, attempt, [&](const HttpResponseHead& answer) -> BodySink* {
      // A 401 never reaches `chooseSink`, as another attempt may follow; other statuses do, such
      // as 206, where Stream takes only 200.
      return answer.status == 401 ? nullptr : chooseSink(answer);
    }));
    return head.status;
  }));
  return head;
}

}  // namespace pixmora
