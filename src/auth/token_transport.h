// checkTokenTransport: where a bearer token may travel. The AuthManager
// asks it before the token and user requests, the Client before every API
// request; keeping it apart lets both use it without the AuthManager
// depending on the Client that is built on top of it. Pure; any thread.
#pragma once

#include <string>

#include "common/error.h"

namespace pixmora {

// Succeeds when a bearer token may travel to `url`: over HTTPS, or over
// plain HTTP to a loopback address. Error: "refusing to send the access
// token over plain HTTP to <host>", or the URL's parse error.
Result<void> checkTokenTransport(const std::string& url);

}  // namespace pixmora
