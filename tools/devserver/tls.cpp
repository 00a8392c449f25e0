#include "devserver/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

namespace pixmora::devserver {

namespace {

// Why a file cannot be opened for reading ("No such file or directory"), or
// nothing when it can. OpenSSL's own reasons for a missing file differ
// between its versions and say less.
std::optional<std::string> unreadable(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::generic_category().message(errno);
  ::close(fd);
  return std::nullopt;
}

struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Loads the certificate chain and the key into `ctx`; an error text when
// they cannot be used.
std::optional<std::string> loadIdentity(SSL_CTX& ctx, const TlsOptions& tls) {
  const std::string cert = "the TLS certificate \"" + tls.cert.string() + "\"";
  const std::string key = "the TLS key \"" + tls.key.string() + "\"";
  if (auto why = unreadable(tls.cert)) return "cannot load " + cert + ": " + *why;
  if (SSL_CTX_use_certificate_chain_file(&ctx, tls.cert.c_str()) != 1) {
    return "cannot load " + cert + ": no PEM certificate in it";
  }
  if (auto why = unreadable(tls.key)) return "cannot load " + key + ": " + *why;
  std::unique_ptr<FILE, FileClose> file(std::fopen(tls.key.c_str(), "re"));
  std::unique_ptr<EVP_PKEY, KeyFree> privateKey(file ? PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr)
                                                     : nullptr);
  if (!privateKey) return "cannot load " + key + ": no unencrypted PEM private key in it";
  if (SSL_CTX_use_PrivateKey(&ctx, privateKey.get()) != 1 || SSL_CTX_check_private_key(&ctx) != 1) {
    return key + " does not belong to " + cert;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::unique_ptr<httplib::Server>, std::string> makeTlsServer(const TlsOptions& tls) {
  std::optional<std::string> error;
  auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    // What the real service accepts: nothing older than TLS 1.2.
    if (SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) != 1) {
      error = "cannot set up TLS 1.2";
    } else {
      error = loadIdentity(ctx, tls);
    }
    // OpenSSL's queue is per thread and read by whoever comes next: leave
    // nothing in it.
    ERR_clear_error();
    return !error;
  });
  if (error) return std::unexpected(*error);
  if (!server->is_valid()) return std::unexpected("cannot set up TLS");
  return server;
}

}  // namespace pixmora::devserver
