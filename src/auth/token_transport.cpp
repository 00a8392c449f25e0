/*
 * Refuses a parsed address only when its scheme is http and its host is not loopback; parse errors
 * pass through.
 */
#include "auth/token_transport.h"

#include "net/url.h"

namespace pixmora {

Result<void> checkTokenTransport(const std::string& url) {
  Url parsed = PIXMORA_TRY(parseUrl(url));
  if (parsed.scheme == "http" && !isLoopbackHost(parsed.host)) {
    return std::unexpected(Error("refusing to send the access token over plain HTTP to " + parsed.host));
  }
  return {};
}

}  // namespace pixmora
