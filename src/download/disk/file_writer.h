// FileWriter: a file opened for writing, closed when it goes; the sink a
// transfer's bytes land in (through a CounterWriter).
//
// One thread at a time uses a FileWriter. Errors carry the call, the path
// and the system's reason; is(err, ErrNoSpace) holds for a full disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "common/system_error.h"
#include "net/http_client.h"

namespace pixmora {

class FileWriter : public BodySink {
 public:
  // Opens `relative` below the folder `dirFd` to write, creating it (0644
  // before the umask) or truncating it. Errors name it `path`. With
  // `writeBehind`, the bytes are set on their way to the disk every few MiB
  // as they come, without waiting for them, so that the flush that makes
  // the file durable finds little left to write.
  static Result<FileWriter> create(int dirFd, const std::string& relative, std::string path, bool writeBehind = false);
  // The same, but what the file already holds stays until keepFirst() or
  // truncate() says what to keep of it.
  static Result<FileWriter> open(int dirFd, const std::string& relative, std::string path, bool writeBehind = false);
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&&) = delete;
  ~FileWriter();

  Result<void> write(std::span<const std::byte> data) override;
  // Empties the file and writes from its start again.
  Result<void> truncate();
  // Keeps the file's first `bytes` bytes and writes on after them.
  Result<void> keepFirst(int64_t bytes);
  // How many bytes the file holds.
  Result<int64_t> size() const;
  // With write-behind, sets the last bytes on their way too, once the file
  // is whole: only for a file large enough to have begun write-behind.
  void writeBehindRest();
  // Puts the bytes written so far on disk, waiting for them.
  Result<void> flushData();
  Result<void> close();
  // Open for reading too, for what reads the bytes back (HashLanes).
  int fd() const { return fd_; }
  // Told of the bytes each step of write-behind sets on their way (FlushAhead).
  void onWriteBehind(std::function<void(int64_t bytes)> sent) { sentByStep_ = std::move(sent); }

 private:
  // Bytes handed to the disk at once by write-behind: large enough to be
  // written in big pieces, small enough that the disk is kept busy.
  static constexpr int64_t kWriteBehindStep = 4 << 20;

  FileWriter(int fd, std::string path, bool writeBehind) : fd_(fd), path_(std::move(path)), writeBehind_(writeBehind) {}
  void startWriteBack();

  int fd_ = -1;
  std::string path_;
  bool writeBehind_ = false;
  int64_t written_ = 0;  // bytes from the start of the file
  int64_t sent_ = 0;     // of which set on their way to the disk
  std::function<void(int64_t)> sentByStep_;
};

}  // namespace pixmora
