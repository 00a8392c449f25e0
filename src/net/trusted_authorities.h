// TrustedAuthorities: certificate authorities the HTTP client trusts in
// addition to the system's store, read once from a PEM file (the setting
// PIXMORA_CA_FILE), as for a company proxy that inspects HTTPS.
//
// Immutable once read and shared by every transfer of the client, so safe
// from any thread. It owns its certificates; an OpenSSL store they are
// added to takes references of its own, so either may go first.
#pragma once

#include <openssl/types.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pixmora {

class TrustedAuthorities {
 public:
  // Every certificate of the PEM file at `path` (other PEM blocks, such as
  // keys, are passed over). Errors: `cannot read "PATH": No such file or
  // directory`, `"PATH" holds no certificate`, `"PATH" cannot be read as
  // PEM certificates (<reason>)`.
  static Result<std::shared_ptr<const TrustedAuthorities>> fromFile(const std::string& path);

  // Adds the certificates to the store of `context`, the store libcurl
  // also fills from the system's: they are trusted as well, not instead.
  void addTo(SSL_CTX* context) const;

  size_t size() const { return certificates_.size(); }

 private:
  struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
  };
  std::vector<std::unique_ptr<X509, X509Free>> certificates_;
};

// Why a server's certificate was refused, naming the host it was asked of:
// "the certificate of pixmora.test is not trusted (certificate has expired)".
// `verifyResult` is libcurl's CURLINFO_SSL_VERIFYRESULT: OpenSSL's verdict
// on the chain, or X509_V_ERR_UNSPECIFIED when only the name did not match.
std::string untrustedCertificate(std::string_view host, long verifyResult);

}  // namespace pixmora
