// Md5: an incremental MD5 digest over OpenSSL's EVP interface.
// Owned by one writer; not thread-safe.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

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

// Whether two hexadecimal digests are the same; letter case carries no
// meaning in them.
bool sameDigest(std::string_view a, std::string_view b);

// What reading a file whole found: how many bytes it held and their MD5.
struct FileDigest {
  int64_t size = 0;
  std::string md5;  // 32 lowercase hexadecimal digits
};

// Reads the file `relative` below the folder `dirFd` (AT_FDCWD for the
// working directory), known to the user as `path`, from start to end in
// blocks of `buffer`'s size (large blocks make the reading cheap next to the
// hashing). Fails with "open PATH: ..." or "read PATH: ..." and the
// system's reason.
Result<FileDigest> digestFile(int dirFd, const std::string& relative, std::string_view path,
                              std::span<std::byte> buffer);
// Feeds the bytes of that file to `into`, as digestFile reads them; how
// many there were.
Result<int64_t> hashFile(Md5& into, int dirFd, const std::string& relative, std::string_view path,
                         std::span<std::byte> buffer);
// The MD5 sum of that file, read in blocks of 1 MiB.
Result<std::string> md5OfFile(int dirFd, const std::string& relative, std::string_view path);

}  // namespace pixmora
