/*
 * Feeds data into one OpenSSL MD5 context, set up at construction and reused after reset(), and
 * renders the digest as hex text.
 */
#include "download/md5.h"

#include <cstdlib>

namespace pixmora {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1) std::abort();
}

void Md5::reset() {
  if (EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1) std::abort();
}

void Md5::update(std::span<const std::byte> data) {
  EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
}

std::string Md5::hexDigest() const {
  // Finalizing ends a context's use for further data, so the copy is finalized and ctx_ can still
  // take updates.
  std::unique_ptr<EVP_MD_CTX, Free> copy(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), digest, &length) != 1) {
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: byte 0x3f gives "3", then "f".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

}  // namespace pixmora
