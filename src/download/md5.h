// Md5: an incremental MD5 digest over OpenSSL's EVP interface.
// Owned by one writer; not thread-safe.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace pixmora {

class Md5 {
 public:
  Md5();
  void update(std::span<const std::byte> data);
  // Forgets everything fed so far.
  void reset();
  // 32 lowercase hexadecimal digits of everything fed so far; the digest
  // goes on accepting data afterwards.
  std::string hexDigest() const;

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace pixmora
