// The browser sign-in and sign-out flows, and the one-shot redirect listener
// they wait on.
//
// Login opens the service's authorisation page in the user's browser with a
// redirect URI on the first free port of redirectPorts, waits until the
// browser comes back there, checks the state and hands the code to the
// AuthManager's code exchange. Logout opens the service's sign-out page the
// same way and erases the credentials only once the browser has come back.
// Both then hide and show the window. Neither has a time-out: the wait ends
// when a request reaches the listener or when the context ends.
//
// Threads: each flow runs on its caller's thread and keeps it waiting; the
// listener answers on threads of its own. No lock is held while waiting;
// two flows may run at once, each on its own port.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "auth/auth_manager.h"
#include "auth/desktop.h"
#include "common/context.h"
#include "common/error.h"
#include "net/loopback_server.h"

namespace pixmora {

// The loopback ports the flows try, in this order. The service accepts a
// redirect URI on these ports only.
inline constexpr std::array<int, 10> redirectPorts = {5431, 5729, 5823, 5931, 6146, 6252, 6358, 6489, 6592, 6684};

// What the browser brought back: the first "code" and "state" of its query,
// empty when absent.
struct CodeAndState {
  std::string Code;
  std::string State;
};

// Where a user signing in on another device pastes the address the browser
// ended on (http://127.0.0.1:PORT/?code=...). Called on a thread of the
// sign-in's own, it gives the next line pasted, or nothing at the end of the
// input or once `ctx` ends (it must notice that soon). `port` is the one the
// sign-in listens on.
using PastedAddressReader = std::function<std::optional<std::string>(const Context& ctx, int port)>;

// The sign-in flow. With `pasted`, an address pasted there is taken as the
// browser's return, checked as the listener checks it; whichever comes
// first, the listener's or the pasted one, counts. Errors:
// CheckClientSecret's (before anything else), the listen error of the last
// port when all are taken, the random source's, the context's, a pasted
// address refused (codeFromPastedAddress), "invalid state" (nothing
// exchanged or stored), or the code exchange's, each unchanged.
Result<void> Login(const Context& ctx, AuthManager& authManager, Desktop& desktop,
                   std::span<const int> ports = redirectPorts, const PastedAddressReader& pasted = {});

// The code and state of an address pasted by the user, which must be the
// listener's own: "http://127.0.0.1:PORT" then "/" or "?". Errors name what
// is wrong: another address, or no code.
Result<CodeAndState> codeFromPastedAddress(std::string_view pasted, int port);

// The sign-out flow. `beforeSignOut`, when given, runs once the browser has
// come back and just before the local sign-out (the caller's chance to stop
// work that uses the credentials). Errors: the listen error, the context's
// (the credentials then stay), or the store's from the local sign-out.
Result<void> Logout(const Context& ctx, AuthManager& authManager, Desktop& desktop,
                    std::span<const int> ports = redirectPorts, const std::function<void()>& beforeSignOut = {});

// Serves `listener` with the signed-in page until the first request arrives
// or the context ends, then stops it (the port is free again and the page
// has been written out in full) and gives that request's code and state, or
// the context's error.
Result<CodeAndState> listenToRedirect(const Context& ctx, LoopbackServer& listener);

// The first port of `ports` that can be listened on. Error: the last port's
// listen error.
Result<std::unique_ptr<LoopbackServer>> listenOnRedirectPort(std::span<const int> ports);

// A random version-4 UUID from the system's random source, in its canonical
// 36-character lower-case form.
Result<std::string> newState();

// "<authUrl>?client_id=...&redirect_uri=...&response_type=code&scope=user+images&state=..."
std::string authorizationUrl(const std::string& authUrl, const std::string& clientId, const std::string& redirectUri,
                             const std::string& state);
// "<authUrl>/logout?redirect_uri=..."
std::string logoutUrl(const std::string& authUrl, const std::string& redirectUri);

// The HTML page the listener answers every request with.
std::string_view signedInPage();

}  // namespace pixmora
