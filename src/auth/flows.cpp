#include "auth/flows.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "common/text.h"
#include "net/url.h"

namespace pixmora {
namespace {

std::string redirectUriFor(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Where the listener's handler hands its record to the waiting flow. Shared,
// because a late cancel callback or handler may still hold it.
struct Handover {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Result<CodeAndState>> record;  // guarded by mutex; the first one only
  bool cancelled = false;                      // guarded by mutex

  void give(Result<CodeAndState> given) {
    std::lock_guard lock(mutex);
    if (record) return;  // only the first one counts
    record = std::move(given);
    changed.notify_all();
  }
};

// Serves `listener` until `handover` has its record, from the listener or
// from elsewhere, or the context ends; then stops the listener (the port is
// free again and the page has been written out in full).
Result<CodeAndState> waitForRedirect(const Context& ctx, LoopbackServer& listener,
                                     const std::shared_ptr<Handover>& handover) {
  listener.serve([handover](const LoopbackRequest& request, LoopbackResponse& response) {
    response.status = 200;
    response.contentType = "text/html; charset=utf-8";
    response.body = signedInPage();
    handover->give(CodeAndState{request.queryValue("code"), request.queryValue("state")});
  });
  auto onCancel = ctx.onCancel([handover] {
    std::lock_guard lock(handover->mutex);
    handover->cancelled = true;
    handover->changed.notify_all();
  });

  std::optional<Result<CodeAndState>> record;
  {
    std::unique_lock lock(handover->mutex);
    handover->changed.wait(lock, [&] { return handover->record || handover->cancelled; });
    record = handover->record;
  }
  // The answer that delivered the record is written out before this returns.
  listener.stop();
  if (record) return *record;
  return std::unexpected(ctx.err().value_or(Context::canceledError()));
}

// The first value of `key` in a query ("a=1&b=2"), decoded as a form is.
std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    size_t equals = pair.find('=');
    if (pair.substr(0, equals) != key) continue;
    std::string value(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    for (char& c : value) {
      if (c == '+') c = ' ';
    }
    return percentDecodedLeniently(value);
  }
  return {};
}

}  // namespace

Result<std::string> newState() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(std::string("could not read random bytes: ") + std::strerror(errno)));
    }
    filled += static_cast<size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    appendHex(text, bytes[i], HexCase::Lower);
  }
  return text;
}

std::string authorizationUrl(const std::string& authUrl, const std::string& clientId, const std::string& redirectUri,
                             const std::string& state) {
  return authUrl + "?" +
         encodeForm({{"client_id", clientId},
                     {"redirect_uri", redirectUri},
                     {"response_type", "code"},
                     {"scope", "user images"},
                     {"state", state}});
}

std::string logoutUrl(const std::string& authUrl, const std::string& redirectUri) {
  return authUrl + "/logout?" + encodeForm({{"redirect_uri", redirectUri}});
}

Result<std::unique_ptr<LoopbackServer>> listenOnRedirectPort(std::span<const int> ports) {
  std::optional<Error> last;
  for (int port : ports) {
    auto listener = LoopbackServer::open(port);
    if (listener) return std::move(*listener);
    last = listener.error();
  }
  return std::unexpected(last.value_or(Error("no redirect port to listen on")));
}

Result<CodeAndState> listenToRedirect(const Context& ctx, LoopbackServer& listener) {
  return waitForRedirect(ctx, listener, std::make_shared<Handover>());
}

Result<CodeAndState> codeFromPastedAddress(std::string_view pasted, int port) {
  while (!pasted.empty() && std::isspace(static_cast<unsigned char>(pasted.front())) != 0) pasted.remove_prefix(1);
  while (!pasted.empty() && std::isspace(static_cast<unsigned char>(pasted.back())) != 0) pasted.remove_suffix(1);
  std::string own = redirectUriFor(port);
  bool ours = pasted.starts_with(own) &&
              (pasted.size() == own.size() || pasted[own.size()] == '/' || pasted[own.size()] == '?');
  if (!ours) {
    return std::unexpected(Error("the pasted address is not the one the sign-in ended on: it begins " + own + "/"));
  }
  std::string_view rest = pasted.substr(own.size());
  rest = rest.substr(0, rest.find('#'));
  size_t question = rest.find('?');
  std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  CodeAndState found{queryValue(query, "code"), queryValue(query, "state")};
  if (found.Code.empty()) return std::unexpected(Error("the pasted address holds no sign-in code"));
  return found;
}

Result<void> Login(const Context& ctx, AuthManager& authManager, Desktop& desktop, std::span<const int> ports,
                   const PastedAddressReader& pasted) {
  // Without a secret the service must refuse the code: say so before the
  // user goes through the browser for nothing.
  PIXMORA_CHECK(authManager.CheckClientSecret());
  auto listener = PIXMORA_TRY(listenOnRedirectPort(ports));
  std::string state = PIXMORA_TRY(newState());  // the listener closes with its owner
  int port = listener->port();

  desktop.OpenURL(authorizationUrl(authManager.authUrl(), authManager.clientId(), redirectUriFor(port), state));
  auto handover = std::make_shared<Handover>();
  Context reading = ctx.child();
  std::jthread reader;
  if (pasted) {
    reader = std::jthread([&pasted, reading, port, handover] {
      while (auto line = pasted(reading, port)) {
        if (line->find_first_not_of(" \t\r") == std::string::npos) continue;  // an empty line
        handover->give(codeFromPastedAddress(*line, port));
        return;
      }
    });
  }
  auto returned = waitForRedirect(ctx, *listener, handover);
  reading.cancel();
  if (reader.joinable()) reader.join();
  CodeAndState received = PIXMORA_TRY(std::move(returned));
  if (received.State != state) return std::unexpected(Error("invalid state"));
  PIXMORA_CHECK(authManager.Login(received.Code, received.State));

  desktop.HideWindow();
  desktop.ShowWindow();
  return {};
}

Result<void> Logout(const Context& ctx, AuthManager& authManager, Desktop& desktop, std::span<const int> ports,
                    const std::function<void()>& beforeSignOut) {
  auto listener = PIXMORA_TRY(listenOnRedirectPort(ports));
  desktop.OpenURL(logoutUrl(authManager.authUrl(), redirectUriFor(listener->port())));
  // The stored credentials go only once the browser has come back.
  PIXMORA_CHECK(listenToRedirect(ctx, *listener));
  if (beforeSignOut) beforeSignOut();
  PIXMORA_CHECK(authManager.Logout());

  desktop.HideWindow();
  desktop.ShowWindow();
  return {};
}

}  // namespace pixmora
