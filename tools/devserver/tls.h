// Serving over HTTPS: cpp-httplib's TLS server, set up with the stand-in's
// certificate and key. Internal to the stand-in service.
//
// The server it makes is configured and run by Server exactly as the plain
// one is; it owns its OpenSSL context. Its connections are served through
// cpp-httplib's own TLS stream, so the plain server's fast paths (sendfile,
// coalesced writes, closing every connection at stop) do not apply: a peer
// that stalls mid-request holds its worker until the read time-out.
#pragma once

#include <httplib.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "devserver/devserver.h"

namespace pixmora::devserver {

// Error: the certificate or the key cannot be loaded, or they do not match,
// e.g. `cannot load the TLS key "/tmp/k.pem": No such file or directory`.
std::expected<std::unique_ptr<httplib::Server>, std::string> makeTlsServer(const TlsOptions& tls);

}  // namespace pixmora::devserver
