// StoreLock: one program at a time exports into, or signs in and out of, a
// store.
//
// An advisory lock (flock) on a file beside the database. Within one process
// holds nest: the first takes the lock, the last lets it go, so that a
// sign-out may begin while this process's own export is still ending. A
// holder writes its program name and process id into the file, so that a
// program refused can say who holds it. The lock goes with the process,
// however it ends.
//
// Threads: hold() may be called from any thread. Every Hold must be gone
// before the StoreLock.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "common/error.h"

namespace pixmora {

// Marks the refusal because another program holds the lock.
extern const Error ErrStoreInUse;

class StoreLock {
 public:
  // `path`: the lock file, e.g. "<home>/.pixmora.db.lock"; `program`: this
  // program's name as a refusal elsewhere shows it.
  StoreLock(std::string path, std::string program) : path_(std::move(path)), program_(std::move(program)) {}
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Hold& operator=(Hold&& other) noexcept;
    ~Hold();

   private:
    friend class StoreLock;
    explicit Hold(StoreLock* lock) : lock_(lock) {}
    StoreLock* lock_ = nullptr;
  };

  // Error: "another program is using the store: pixmora-export (process
  // 1234)", tagged ErrStoreInUse, or the file's own error when it cannot be
  // opened.
  Result<Hold> hold();

 private:
  void release();

  const std::string path_;
  const std::string program_;
  std::mutex mutex_;
  int fd_ = -1;      // guarded by mutex_: open while held
  int holders_ = 0;  // guarded by mutex_
};

}  // namespace pixmora
