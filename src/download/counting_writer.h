// CounterWriter: the writer a media's bytes pass through on their way into
// the file, counting what the file accepted and feeding it to an MD5 digest.
//
// The run task writes; the progress task reads GetCount() at the same time,
// which is why the count is atomic. GetMD5Sum() belongs to the run task.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "download/md5.h"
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
  }
  // Goes on from `count` bytes the inner writer already holds, of which
  // `hash` has been fed.
  void continueFrom(int64_t count, Md5 hash) {
    hash_ = std::move(hash);
    counter_.store(count, std::memory_order_relaxed);
  }
  std::string GetMD5Sum() const { return hash_.hexDigest(); }

 private:
  BodySink& inner_;
  std::atomic<int64_t> counter_ = 0;
  Md5 hash_;
};

}  // namespace pixmora
