// TestAuthority: a private certificate authority made for one test run, and
// the server certificates it signs, written as PEM files. Nothing of it is
// committed: every run makes fresh keys (P-256, quick to make, also under
// the sanitizers). Tests make one per fixture; it is not shared between
// threads. Failures throw: a test cannot go on without its certificates.
#pragma once

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pixmora::testing {

// Builds a self-signed authority in the constructor; issue() then signs server certificates with
// the authority's key and writes them with their own keys. Each certificate is filled in the same
// order: names, dates, public key, extensions, signature. The later steps read the earlier ones,
// so the order matters. OpenSSL objects and files sit in unique_ptr wrappers, so an exception from
// check() releases them on the way out.
class TestAuthority {
 public:
  enum class Validity {
    Current,  // from yesterday for a year
    Expired,  // ended yesterday, a month after it began
  };

  struct Issued {
    std::filesystem::path cert;  // PEM certificate
    std::filesystem::path key;   // PEM private key, owner-only
  };

  // Subject and issuer get the same name, and the certificate is signed with its own key, which
  // makes it a root. The "hash" identifier is computed from the public key, so the key is set
  // before the extensions. issue() needs that identifier to link its certificates to this one.
  explicit TestAuthority(const std::string& name) : key_(newKey()), certificate_(newCertificate()) {
    X509* cert = certificate_.get();
    setName(X509_get_subject_name(cert), name);
    setName(X509_get_issuer_name(cert), name);
    setValidity(cert, Validity::Current);
    check(X509_set_pubkey(cert, key_.get()), "public key");
    addExtensions(cert, cert,
                  {{NID_basic_constraints, "critical,CA:TRUE"},
                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                   {NID_subject_key_identifier, "hash"}});
    // X509_sign returns the signature's length, not 1, hence the test for more than 0. It comes
    // last because the signature covers the fields set above.
    check(X509_sign(cert, key_.get(), EVP_sha256()) > 0, "signing the authority");
  }

  // The authority's certificate, the file a client is told to trust.
  void writeCertificate(const std::filesystem::path& file) const { writeCertificate(certificate_.get(), file); }

  // A server certificate for `hosts` (DNS names or IPv4 addresses, in its
  // subjectAltName) signed by this authority: DIR/NAME.pem and DIR/NAME.key.
  Issued issue(const std::filesystem::path& dir, const std::string& name, const std::vector<std::string>& hosts,
               Validity validity = Validity::Current) const {
    KeyPtr key = newKey();
    CertificatePtr certificate = newCertificate();
    X509* cert = certificate.get();
    setName(X509_get_subject_name(cert), hosts.empty() ? name : hosts.front());
    check(X509_set_issuer_name(cert, X509_get_subject_name(certificate_.get())), "issuer");
    // Only the server certificate takes `validity`; the authority stays current, so an Expired one
    // fails on its own dates.
    setValidity(cert, validity);
    check(X509_set_pubkey(cert, key.get()), "public key");
    std::string alternativeNames;
    for (const std::string& host : hosts) {
      in_addr address{};
      if (!alternativeNames.empty()) alternativeNames += ",";
      // inet_pton gives 1 only for a dotted IPv4 address; other text becomes a DNS name. The hosts
      // {"a.test", "b.test"} give "DNS:a.test,DNS:b.test".
      alternativeNames += (inet_pton(AF_INET, host.c_str(), &address) == 1 ? "IP:" : "DNS:") + host;
    }
    addExtensions(cert, certificate_.get(),
                  {{NID_basic_constraints, "critical,CA:FALSE"},
                   {NID_key_usage, "critical,digitalSignature"},
                   {NID_ext_key_usage, "serverAuth"},
                   {NID_authority_key_identifier, "keyid:always"},
                   {NID_subject_alt_name, alternativeNames}});
    // Signed with the authority's key_, not with the new `key`, whose public half is already in
    // the certificate.
    check(X509_sign(cert, key_.get(), EVP_sha256()) > 0, "signing " + name);

    Issued issued{.cert = dir / (name + ".pem"), .key = dir / (name + ".key")};
    writeCertificate(cert, issued.cert);
    File out = open(issued.key, 0600);
    // Without a cipher the key is written unencrypted, so a server can load it without a
    // passphrase.
    check(PEM_write_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "writing a key");
    return issued;
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  struct CertificateFree {
    void operator()(X509* cert) const { X509_free(cert); }
  };
  struct ExtensionFree {
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
  };
  // unique_ptr calls its deleter only for a non-null pointer, so fclose never gets null.
  struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
  };
  using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
  using CertificatePtr = std::unique_ptr<X509, CertificateFree>;
  using File = std::unique_ptr<FILE, FileClose>;

  static void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("test certificates: " + what + " failed");
  }

  static KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "making a key");
    return key;
  }

  static CertificatePtr newCertificate() {
    CertificatePtr cert(X509_new());
    check(cert != nullptr && X509_set_version(cert.get(), X509_VERSION_3) == 1, "making a certificate");
    // The shift drops one of 64 random bits, so the serial stays positive and fits in eight bytes.
    // Random serials keep certificates of one authority apart without a counter.
    std::uint64_t serial = 0;
    check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "a serial number");
    check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1) == 1, "a serial number");
    return cert;
  }

  // Adds an entry and does not replace one, so call it once for each name. The first -1 lets
  // OpenSSL measure the text, the second appends it. OpenSSL refuses a common name over 64
  // characters, which ends in an exception.
  static void setName(X509_NAME* subject, const std::string& commonName) {
    check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
          "naming " + commonName);
  }

  // Dates are offsets in seconds from now: Current runs from -1 to +365 days, Expired from -31 to
  // -1. Starting a day back tolerates a peer whose clock is a little behind.
  static void setValidity(X509* cert, Validity validity) {
    constexpr long kDay = 24 * 60 * 60;
    bool ok = validity == Validity::Current ? X509_gmtime_adj(X509_getm_notBefore(cert), -kDay) &&
                                                  X509_gmtime_adj(X509_getm_notAfter(cert), 365 * kDay)
                                            : X509_gmtime_adj(X509_getm_notBefore(cert), -31 * kDay) &&
                                                  X509_gmtime_adj(X509_getm_notAfter(cert), -kDay);
    check(ok, "validity");
  }

  struct ExtensionText {
    int nid;
    std::string value;
  };
  static void addExtensions(X509* cert, X509* issuer, const std::vector<ExtensionText>& extensions) {
    X509V3_CTX context;
    // "hash" reads the public key of `cert`, and "keyid:always" copies the key identifier of
    // `issuer`. Both must be in place before this call.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    for (const ExtensionText& text : extensions) {
      std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
          X509V3_EXT_nconf_nid(nullptr, &context, text.nid, text.value.c_str()));
      // X509_add_ext stores a copy, so the unique_ptr still owns and frees its extension.
      check(extension != nullptr && X509_add_ext(cert, extension.get(), -1) == 1, "extension " + text.value);
    }
  }

  // `mode` counts only when the call creates the file, and the umask may clear bits of it.
  static File open(const std::filesystem::path& file, mode_t mode) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    File out(fd >= 0 ? ::fdopen(fd, "w") : nullptr);
    // If fdopen fails, no FILE owns the descriptor, so it is closed here before check() throws.
    if (fd >= 0 && out == nullptr) ::close(fd);
    check(out != nullptr, "opening " + file.string());
    return out;
  }

  static void writeCertificate(X509* cert, const std::filesystem::path& file) {
    File out = open(file, 0644);
    check(PEM_write_X509(out.get(), cert) == 1, "writing " + file.string());
  }

  // Signs the authority's own certificate and every issued one; this class never writes it to a
  // file.
  KeyPtr key_;
  CertificatePtr certificate_;
};

}  // namespace pixmora::testing
