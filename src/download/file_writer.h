// FileWriter: a file opened for writing, closed when it goes; the sink a
// transfer's bytes land in (through a CounterWriter).
//
// One thread at a time uses a FileWriter. Errors carry the call, the path
// and the system's reason; is(err, ErrNoSpace) holds for a full disk.
#pragma once

#include <string>
#include <utility>

#include "common/system_error.h"
#include "net/http_client.h"

namespace pixmora {

class FileWriter : public BodySink {
 public:
  // Opens `relative` below the folder `dirFd` write-only, creating it (0644
  // before the umask) or truncating it. Errors name it `path`.
  static Result<FileWriter> create(int dirFd, const std::string& relative, std::string path);
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&&) = delete;
  ~FileWriter();

  Result<void> write(std::span<const std::byte> data) override;
  // Empties the file and writes from its start again.
  Result<void> truncate();
  // Puts the bytes written so far on disk (with what it takes to read them
  // back: the size, the blocks).
  Result<void> flush();
  Result<void> close();

 private:
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace pixmora
