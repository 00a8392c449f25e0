#include "net/trusted_authorities.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pixmora {
namespace {

// A bundle of every public authority is about 200 KiB; anything far larger
// is not a certificate file (a device, a mistaken path).
constexpr size_t kMaxFileSize = size_t{16} << 20;

Result<std::string> readWhole(const std::string& path) {
  auto failed = [&](int code) {
    return std::unexpected(Error("cannot read \"" + path + "\": " + std::generic_category().message(code)));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct CloseOnExit {
    int fd;
    ~CloseOnExit() { ::close(fd); }
  } closeOnExit{fd};
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) return text;
    if (text.size() + static_cast<size_t>(n) > kMaxFileSize) {
      return std::unexpected(Error("cannot read \"" + path + "\": larger than 16 MiB"));
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::shared_ptr<const TrustedAuthorities>> TrustedAuthorities::fromFile(const std::string& path) {
  std::string text = PIXMORA_TRY(readWhole(path));
  std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  &BIO_free);
  if (!input) return std::unexpected(Error("cannot read \"" + path + "\": out of memory"));
  ERR_clear_error();
  // The reader OpenSSL itself uses for CA files: certificates among other
  // PEM blocks, a damaged block an error.
  using InfoStack = STACK_OF(X509_INFO);
  std::unique_ptr<InfoStack, void (*)(InfoStack*)> blocks(
      PEM_X509_INFO_read_bio(input.get(), nullptr, nullptr, nullptr),
      [](InfoStack* stack) { sk_X509_INFO_pop_free(stack, X509_INFO_free); });
  if (!blocks) {
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    ERR_clear_error();
    return std::unexpected(Error("\"" + path + "\" cannot be read as PEM certificates (" +
                                 (reason != nullptr ? reason : "unknown error") + ")"));
  }
  auto authorities = std::make_shared<TrustedAuthorities>();
  for (int i = 0; i < sk_X509_INFO_num(blocks.get()); ++i) {
    X509_INFO* block = sk_X509_INFO_value(blocks.get(), i);
    if (block->x509 == nullptr) continue;
    X509_up_ref(block->x509);
    authorities->certificates_.emplace_back(block->x509);
  }
  if (authorities->certificates_.empty()) {
    return std::unexpected(Error("\"" + path + "\" holds no certificate"));
  }
  return authorities;
}

void TrustedAuthorities::addTo(SSL_CTX* context) const {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  // A certificate the store holds already (the system's own, or one added
  // to a store libcurl keeps between connections) is passed over by OpenSSL.
  for (const auto& certificate : certificates_) X509_STORE_add_cert(store, certificate.get());
}

std::string untrustedCertificate(std::string_view host, long verifyResult) {
  // libcurl records the chain's verdict when the chain fails; when the chain
  // passes but no name in the certificate matches the host, it leaves the
  // value it starts from, X509_V_ERR_UNSPECIFIED.
  bool wrongName = verifyResult == X509_V_OK || verifyResult == X509_V_ERR_UNSPECIFIED ||
                   verifyResult == X509_V_ERR_HOSTNAME_MISMATCH;
  std::string reason =
      wrongName ? "it is not made out to " + std::string(host) : X509_verify_cert_error_string(verifyResult);
  return "the certificate of " + std::string(host) + " is not trusted (" + reason + ")";
}

}  // namespace pixmora
