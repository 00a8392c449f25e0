/*
 * Wraps one OpenSSL digest context for incremental MD5 and builds whole-file hashing on it.
 * md5OfFile lends a buffer to digestFile, which feeds a fresh Md5 through hashFile's read loop and
 * then takes the digest. Open and read errors are returned to the caller, while a failed context
 * setup or finalisation aborts the process.
 */
#include "download/hashing/md5.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/system_error.h"
#include "common/text.h"

namespace pixmora {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1) std::abort();
}

void Md5::reset() {
  if (EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1) std::abort();
}

void Md5::update(std::span<const std::byte> data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }

std::string Md5::hexDigest() const {
  // Finalising a context ends its use for updates, so a copy is finalised and ctx_ can take more
  // data.
  std::unique_ptr<EVP_MD_CTX, Free> copy(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), digest, &length) != 1) {
    std::abort();
  }
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) appendHex(hex, digest[i], HexCase::Lower);
  return hex;
}

namespace {

class ReadOnlyFile {
 public:
  ReadOnlyFile(int dirFd, const std::string& path) : fd_(::openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool sameDigest(std::string_view a, std::string_view b) { return equalsIgnoreCase(a, b); }

// Adds to whatever `into` already holds, without a reset; after a failed read, the blocks read
// before it stay in the digest.
Result<int64_t> hashFile(Md5& into, int dirFd, const std::string& relative, std::string_view path,
                         std::span<std::byte> buffer) {
  ReadOnlyFile file(dirFd, relative);
  if (file.fd() < 0) return std::unexpected(systemError("open", path, errno));
  int64_t size = 0;
  while (true) {
    // A read may fill only part of the buffer, so just the first n bytes are hashed. The buffer
    // must not be empty: a read of zero bytes returns 0, which counts as the end of the file.
    ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", path, errno));
    }
    if (n == 0) break;
    into.update(buffer.first(static_cast<size_t>(n)));
    size += n;
  }
  return size;
}

Result<FileDigest> digestFile(int dirFd, const std::string& relative, std::string_view path,
                              std::span<std::byte> buffer) {
  Md5 md5;
  FileDigest digest;
  digest.size = PIXMORA_TRY(hashFile(md5, dirFd, relative, path, buffer));
  digest.md5 = md5.hexDigest();
  return digest;
}

Result<std::string> md5OfFile(int dirFd, const std::string& relative, std::string_view path) {
  std::vector<std::byte> buffer(1 << 20);
  auto digest = PIXMORA_TRY(digestFile(dirFd, relative, path, buffer));
  // A member of a local is not moved implicitly on return; without std::move the string would be
  // copied.
  return std::move(digest.md5);
}

}  // namespace pixmora
