// The hashing room (download/hashing/): what checks a file's bytes. MD5
// one stream at a time (Md5), sixteen side by side in AVX2 or AVX-512 lanes
// (Md5Lanes, HashLanes), and the writer a transfer's bytes pass through to
// be counted and hashed (CounterWriter). Called by the pool's threads, the
// verifier and the moves' checks; includes nothing else of the engine.
//
// CounterWriter: the writer a media's bytes pass through on their way into
// the file, counting what the file accepted and feeding it to an MD5 digest,
// or, given a HashLanes stream over the file, telling the stream how far
// the file is written, for it to hash side by side with others.
//
// The run task writes; the progress task reads GetCount() at the same time,
// which is why the count is atomic. digest() belongs to the run task.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "download/hashing/hash_lanes.h"
#include "download/hashing/md5.h"
#include "net/http_client.h"

namespace pixmora {

class CounterWriter : public BodySink {
 public:
  explicit CounterWriter(BodySink& inner) : inner_(inner) {}

  // Bytes the inner writer refused are neither counted nor hashed.
  Result<void> write(std::span<const std::byte> data) override;
  int64_t GetCount() const { return counter_.load(std::memory_order_relaxed); }
  // Back to nothing written: the count and the digest start again (the
  // caller empties the inner writer).
  void restart() {
    counter_.store(0, std::memory_order_relaxed);
    hash_.reset();
    if (lane_) lane_->restart();
  }
  // Goes on from `count` bytes the inner writer already holds, of which
  // `hash` has been fed; hashed as they come from then on.
  void continueFrom(int64_t count, Md5 hash) {
    lane_.reset();
    hash_ = std::move(hash);
    counter_.store(count, std::memory_order_relaxed);
  }
  // With nothing written yet: the bytes are hashed by `lane`, which reads
  // them back from the file.
  void hashInLane(HashLanes::Stream lane) { lane_.emplace(std::move(lane)); }
  // The MD5 of the bytes so far as they were fed.
  std::string GetMD5Sum() const { return hash_.hexDigest(); }
  // The MD5 of the bytes so far, however they are hashed: a lane reads the
  // file back, which may fail, naming it `path`.
  Result<std::string> digest(const std::string& path) {
    if (lane_) return lane_->digest(GetCount(), path);
    return GetMD5Sum();
  }

 private:
  BodySink& inner_;
  std::atomic<int64_t> counter_ = 0;
  Md5 hash_;
  std::optional<HashLanes::Stream> lane_;
};

}  // namespace pixmora
