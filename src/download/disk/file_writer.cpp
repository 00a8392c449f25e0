#include "download/disk/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pixmora {

namespace {

Result<int> openForWriting(int dirFd, const std::string& relative, const std::string& path, int flags) {
  int fd = ::openat(dirFd, relative.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  return fd;
}

}  // namespace

Result<FileWriter> FileWriter::create(int dirFd, const std::string& relative, std::string path, bool writeBehind) {
  int fd = PIXMORA_TRY(openForWriting(dirFd, relative, path, O_TRUNC));
  return FileWriter(fd, std::move(path), writeBehind);
}

Result<FileWriter> FileWriter::open(int dirFd, const std::string& relative, std::string path, bool writeBehind) {
  int fd = PIXMORA_TRY(openForWriting(dirFd, relative, path, 0));
  return FileWriter(fd, std::move(path), writeBehind);
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      writeBehind_(other.writeBehind_),
      written_(other.written_),
      sent_(other.sent_),
      sentByStep_(std::move(other.sentByStep_)) {}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> FileWriter::write(std::span<const std::byte> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("write", path_, errno));
    }
    data = data.subspan(static_cast<size_t>(n));
    written_ += n;
  }
  if (writeBehind_ && written_ - sent_ >= kWriteBehindStep) startWriteBack();
  return {};
}

Result<void> FileWriter::truncate() {
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
    return std::unexpected(systemError("truncate", path_, errno));
  }
  written_ = sent_ = 0;
  return {};
}

Result<void> FileWriter::keepFirst(int64_t bytes) {
  if (::ftruncate(fd_, bytes) != 0 || ::lseek(fd_, bytes, SEEK_SET) != bytes) {
    return std::unexpected(systemError("truncate", path_, errno));
  }
  // The bytes kept were written by an earlier transfer: the flush that
  // makes the file durable sees to them.
  written_ = sent_ = bytes;
  return {};
}

Result<int64_t> FileWriter::size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return std::unexpected(systemError("stat", path_, errno));
  return static_cast<int64_t>(info.st_size);
}

void FileWriter::writeBehindRest() {
  // A file too small to have begun write-behind is left whole to the flush,
  // which writes many such files in one pass: starting each on its own
  // costs a pass over the file system's structures per file.
  if (writeBehind_ && sent_ > 0 && written_ > sent_) startWriteBack();
}

Result<void> FileWriter::flushData() {
  if (::fdatasync(fd_) != 0) return std::unexpected(systemError("fdatasync", path_, errno));
  sent_ = written_;
  return {};
}

void FileWriter::startWriteBack() {
  // Only a head start: what it fails to start, the flush does.
  (void)::sync_file_range(fd_, sent_, written_ - sent_, SYNC_FILE_RANGE_WRITE);
  if (sentByStep_) sentByStep_(written_ - sent_);
  sent_ = written_;
}

Result<void> FileWriter::close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return std::unexpected(systemError("close", path_, errno));
  return {};
}

}  // namespace pixmora
