// FileLock: an exclusive advisory lock (flock) on a file, held for a scope,
// that programs sharing a home directory take turns on; between threads of
// one program too, each hold opening the file anew. Made by whoever needs
// the turn (AuthManager, around a refresh of the sign-in); any thread.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"

namespace pixmora {

class FileLock {
 public:
  // Waits for the lock on `path` (made 0600 when missing) until `ctx` ends:
  // the cancellation error then, or the file's own error.
  static Result<FileLock> hold(const Context& ctx, const std::string& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace pixmora
