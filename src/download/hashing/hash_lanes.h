// HashLanes: one thread that takes the MD5 of several transfers' files side
// by side (Md5Lanes), reading each back from the page cache as its
// transfer writes it. Large files arrive several at once and MD5 is most
// of what receiving them costs: sixteen streams hashed at once cost about
// what one costs alone, and the transfers' threads are left to receive.
//
// A transfer opens a Stream on its file (a descriptor it may read), says
// how far the file is written after every write (waiting there when it is
// far ahead of the hashing), and asks for the digest at the end, which
// waits for the rest to be hashed. A Stream may start
// again from the first byte (the file was emptied) and is let go when it
// goes. The thread starts with the first Stream and ends with the
// HashLanes, which outlives its Streams. Owned by a run; Streams are used
// each by one transfer's thread.
//
// Memory: one buffer of kChunk (+ 128) bytes per lane, 1 MiB in all.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "download/hashing/md5_lanes.h"

namespace pixmora {

class HashLanes {
 public:
  // Bytes of one stream hashed in one go: read back in one call.
  static constexpr int64_t kChunk = 64 << 10;
  // How far a stream's writer may get ahead of the hashing before it waits:
  // the thread shares the processors with every transfer, and would
  // otherwise get to most of the bytes only once they all had arrived. It
  // also bounds what must stay in the page cache to be read back.
  static constexpr int64_t kMostAhead = 4 << 20;

  // Whether this processor can hash side by side; without, there is
  // nothing to gain over hashing as the bytes come.
  static bool available() { return Md5Lanes::fastest() != Md5Lanes::Kind::None; }

  // Hashes in lanes of `kind`, one this processor runs.
  explicit HashLanes(Md5Lanes::Kind kind = Md5Lanes::fastest()) : kind_(kind) {}
  ~HashLanes();
  HashLanes(const HashLanes&) = delete;
  HashLanes& operator=(const HashLanes&) = delete;

  struct Lane;
  class Stream {
   public:
    Stream(Stream&& other) noexcept = default;
    Stream& operator=(Stream&&) = delete;
    ~Stream();
    // The file's first `bytes` bytes are written.
    void written(int64_t bytes);
    // The file was emptied: hashing starts again from its first byte.
    void restart();
    // The MD5 of the file's first `bytes` bytes (all of them written), in 32
    // lowercase hexadecimal digits, once hashed; or why the file could not
    // be read back, naming it `path`.
    Result<std::string> digest(int64_t bytes, const std::string& path);

   private:
    friend class HashLanes;
    Stream(HashLanes& owner, std::shared_ptr<Lane> lane) : owner_(&owner), lane_(std::move(lane)) {}
    HashLanes* owner_;
    std::shared_ptr<Lane> lane_;
  };

  // A stream over the file `fd` refers to, from its first byte; the
  // descriptor is duplicated, so the caller's may close first.
  Result<Stream> open(int fd);

 private:
  void work(const std::stop_token& stop);
  void wake();  // under mutex_

  const Md5Lanes::Kind kind_;
  std::mutex mutex_;
  std::condition_variable_any changed_;       // for the thread: work came
  std::condition_variable hashed_;            // for the streams: a digest is done, or a waiting writer may go on
  std::vector<std::shared_ptr<Lane>> lanes_;  // guarded by mutex_: open streams
  bool sleeping_ = false;                     // guarded by mutex_
  std::jthread thread_;                       // started by the first open()
};

}  // namespace pixmora
