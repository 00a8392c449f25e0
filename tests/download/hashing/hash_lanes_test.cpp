/*
 * Checks the multi-lane MD5 hashing against the plain one-stream Md5. One thread per file writes
 * random pieces through a descriptor and reports its progress to a stream opened from a shared
 * HashLanes, then asks that stream for the digest. The order matters: bytes go into the file
 * before they are reported, and an emptied file is followed by a restart of its stream. A second
 * test asks for more bytes than the file holds, then reuses the same stream.
 */
#include "download/hashing/hash_lanes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "download/hashing/md5.h"
#include "support/temp_dir.h"

namespace pixmora {
namespace {

// The same size and seed give the same bytes on each run, so a failure can be repeated.
std::vector<std::byte> randomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::byte> bytes(size);
  for (std::byte& b : bytes) b = static_cast<std::byte>(random());
  return bytes;
}

std::string md5Of(std::span<const std::byte> bytes) {
  Md5 hash;
  hash.update(bytes);
  return hash.hexDigest();
}

// A file written in pieces of any size, told to its stream after each, as
// a transfer writes; and emptied and written again, as a transfer whose
// range the service ignored.
struct Writer {
  int fd;
  HashLanes::Stream stream;

  // Returns nothing because the ASSERT macros leave by a plain return; a failed write ends this
  // call, not the caller's.
  void write(std::span<const std::byte> bytes, uint32_t seed) {
    std::mt19937 random(seed);
    size_t at = 0;
    while (at < bytes.size()) {
      // A piece is 1 to 40000 bytes, capped by what is left: with 70000 bytes and a first piece of
      // 40000, the next is at most 30000. It is never zero, so the loop always advances.
      size_t piece = std::min<size_t>(bytes.size() - at, 1 + random() % 40000);
      ASSERT_EQ(::pwrite(fd, bytes.data() + at, piece, static_cast<off_t>(at)), static_cast<ssize_t>(piece));
      at += piece;
      // The stream is told the total written so far, not the size of the last piece.
      stream.written(static_cast<int64_t>(at));
    }
  }
};

// Every kind of lanes this processor runs, the fastest first.
std::vector<Md5Lanes::Kind> kindsRun() {
  std::vector<Md5Lanes::Kind> kinds;
  for (auto kind : {Md5Lanes::Kind::Avx512, Md5Lanes::Kind::Avx2}) {
    if (Md5Lanes::runs(kind)) kinds.push_back(kind);
  }
  return kinds;
}

void hashesEveryStream(Md5Lanes::Kind kind) {
  testing::TempDir dir;
  // MD5 appends one marker byte and an 8-byte length: 55 + 9 = 64 fills one block exactly, while
  // 56 needs a second.
  constexpr int64_t kChunk = HashLanes::kChunk;
  // The edges of a block's padding, of a chunk, and lengths of many chunks.
  const std::vector<int64_t> lengths = {0,
                                        1,
                                        55,
                                        56,
                                        63,
                                        64,
                                        65,
                                        119,
                                        120,
                                        127,
                                        128,
                                        kChunk - 1,
                                        kChunk,
                                        kChunk + 1,
                                        kChunk + 55,
                                        3 * kChunk + 77,
                                        1 << 20,
                                        (1 << 20) + 13,
                                        5 * kChunk - 64,
                                        70000};
  // Keeps the case of more streams than lanes covered if kLanes grows or lengths are removed.
  ASSERT_GT(lengths.size(), static_cast<size_t>(Md5Lanes::kLanes));
  HashLanes lanes(kind);
  std::vector<std::thread> threads;
  // Sized before any thread starts, so each thread writes only its own elements and needs no lock.
  std::vector<std::string> got(lengths.size()), expected(lengths.size());
  for (size_t i = 0; i < lengths.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run. A failed
    // ASSERT leaves only this thread's lambda.
    threads.emplace_back([&, i] {
      std::string path = (dir / ("f" + std::to_string(i))).string();
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      auto stream = lanes.open(fd);
      ASSERT_TRUE(stream.has_value()) << stream.error().message();
      Writer writer{fd, std::move(*stream)};
      auto bytes = randomBytes(static_cast<size_t>(lengths[i]), static_cast<uint32_t>(i));
      expected[i] = md5Of(bytes);
      // Indexes 0, 3, 6 up to 18 restart, so 7 of the 20 streams do so beside others that run
      // straight through.
      if (i % 3 == 0) {
        // Other bytes first, then the file emptied and written again.
        writer.write(randomBytes(static_cast<size_t>(lengths[i]) + 3000, 99), 7);
        // The first content is 3000 bytes longer than the second, so without this its tail would
        // stay in the file.
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        writer.stream.restart();
      }
      writer.write(bytes, static_cast<uint32_t>(i));
      ::close(fd);  // the stream reads through its own descriptor
      auto digest = writer.stream.digest(lengths[i], path);
      ASSERT_TRUE(digest.has_value()) << digest.error().message();
      got[i] = *digest;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < lengths.size(); ++i) EXPECT_EQ(got[i], expected[i]) << lengths[i] << " bytes";
}

TEST(HashLanesTest, EveryStreamGetsItsOwnMd5AtEveryLengthMoreStreamsThanLanesAndRestartsAmongThem) {
  auto kinds = kindsRun();
  if (kinds.empty()) GTEST_SKIP() << "this processor has neither AVX-512F nor AVX2: files are hashed as they come";
  for (auto kind : kinds) {
    SCOPED_TRACE(kind == Md5Lanes::Kind::Avx512 ? "AVX-512F lanes" : "AVX2 lanes");
    hashesEveryStream(kind);
  }
}

TEST(HashLanesTest, AFileShorterThanItsStreamWasToldIsAnErrorNamingIt) {
  if (!HashLanes::available())
    GTEST_SKIP() << "this processor has neither AVX-512F nor AVX2: files are hashed as they come";
  testing::TempDir dir;
  std::string path = (dir / "short").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  auto bytes = randomBytes(1000, 1);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), 1000);
  HashLanes lanes;
  auto stream = lanes.open(fd);
  ::close(fd);
  ASSERT_TRUE(stream.has_value());
  stream->written(1000);
  // The file holds 1000 bytes and the stream was told of 1000, so 2000 of those asked for are
  // lacking.
  auto digest = stream->digest(3000, path);
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error().message(), "read " + path + ": the file holds fewer than 3000 bytes");
  // The same stream, asked for what the file holds, is right again.
  stream->restart();
  // The restarted stream is told of the bytes again, though the file itself was not rewritten.
  stream->written(1000);
  auto whole = stream->digest(1000, path);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(*whole, md5Of(bytes));
}

}  // namespace
}  // namespace pixmora
