#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "common/system_error.h"

namespace pixmora {

Result<FileLock> FileLock::hold(const Context& ctx, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  FileLock lock(fd);
  // Polled rather than waited for, so that a cancel ends the wait.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(systemError("flock", path, errno));
    if (!ctx.sleepFor(std::chrono::milliseconds(20))) return std::unexpected(Context::canceledError());
  }
  return lock;
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor lets the lock go
}

}  // namespace pixmora
