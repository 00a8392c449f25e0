/*
 * Takes an flock on a file and counts the holders inside this process, so that they share one
 * descriptor. hold() either raises the count or opens, locks and signs the file. A Hold gives its
 * share back through release() when it is destroyed or assigned over, and the last one closes the
 * file. Both hold() and release() change the descriptor and the count under mutex_.
 */
#include "db/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace pixmora {

const Error ErrStoreInUse("another program is using the store");

namespace {

std::string readHolder(int fd) {
  char buffer[256] = {};
  ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  // An empty file or a failed read both end up as "an unknown program".
  std::string text = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "an unknown program" : text;
}

}  // namespace

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);
}

StoreLock::Hold& StoreLock::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    if (lock_ != nullptr) lock_->release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

StoreLock::Hold::~Hold() {
  if (lock_ != nullptr) lock_->release();
}

Result<StoreLock::Hold> StoreLock::hold() {
  std::lock_guard guard(mutex_);
  // flock belongs to the open file, so opening it a second time would be refused even within this
  // process; later holds only count up.
  if (holders_ > 0) {
    ++holders_;
    return Hold(this);
  }
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error("open " + path_ + ": " + std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because the pread and close that follow may overwrite errno.
    int error = errno;
    std::string holder = error == EWOULDBLOCK ? readHolder(fd) : std::string();
    ::close(fd);
    if (error != EWOULDBLOCK) return std::unexpected(Error("flock " + path_ + ": " + std::strerror(error)));
    return std::unexpected(Error::tagged(ErrStoreInUse.message() + ": " + holder, ErrStoreInUse));
  }
  // Who holds it only serves the message of a program refused: a failed
  // write is no reason to refuse this one.
  std::string me = program_ + " (process " + std::to_string(::getpid()) + ")\n";
  // Emptied first, so that a shorter entry leaves no tail of a longer one.
  [[maybe_unused]] int emptied = ::ftruncate(fd, 0);
  [[maybe_unused]] ssize_t written = ::pwrite(fd, me.data(), me.size(), 0);
  fd_ = fd;
  holders_ = 1;
  return Hold(this);
}

void StoreLock::release() {
  std::lock_guard guard(mutex_);
  if (--holders_ > 0) return;
  // The name stays for a later holder; the lock goes with the descriptor.
  [[maybe_unused]] int emptied = ::ftruncate(fd_, 0);
  ::close(fd_);
  // Keeps the destructor from closing this descriptor number again.
  fd_ = -1;
}

}  // namespace pixmora
