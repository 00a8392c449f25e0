// The bandwidth limit's bucket, on a clock the tests give, and the writer
// that puts it in a transfer's way.
#include "download/transfer/bandwidth_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "download/transfer/throttled_writer.h"
#include "download/verifier.h"
#include "support/service_fixture.h"

namespace pixmora {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::ServiceFixture;
using Clock = TokenBucket::Clock;
namespace fs = std::filesystem;

TEST(TokenBucketTest, StartsEmptyFillsAtTheRateUpToItsBurstAndNamesTheWaitForAPiece) {
  constexpr int64_t kRate = 64 * 1024;  // an eighth of a second holds less than a piece: the burst is one piece
  const Clock::time_point start{};
  TokenBucket bucket(kRate, start);
  ASSERT_EQ(bucket.burst(), TokenBucket::kPiece);
  struct Step {
    milliseconds at;
    int64_t wanted;
    int64_t bytes;
    nanoseconds wait;
  };
  const Step steps[] = {
      // Nothing at first: a piece takes a quarter of a second to gather.
      {milliseconds(0), 1024 * 1024, 0, milliseconds(250)},
      {milliseconds(125), 1024 * 1024, 0, milliseconds(125)},
      {milliseconds(250), 1024 * 1024, 16384, {}},
      // Emptied: a small request waits only for its own size.
      {milliseconds(250), 100, 0, nanoseconds(1525879)},
      // A long pause fills the bucket only up to its burst.
      {milliseconds(10000), 1024 * 1024, 16384, {}},
      // Less than a piece is asked: it passes once there is that much.
      {milliseconds(10125), 4096, 4096, {}},
      // 4 KiB left: the rest of a piece takes 3/16 of a second.
      {milliseconds(10125), 1024 * 1024, 0, nanoseconds(187500000)},
      {milliseconds(10250), 1024 * 1024, 0, nanoseconds(62500000)},
      {milliseconds(10375), 1024 * 1024, 16384, {}},
  };
  for (const Step& step : steps) {
    auto grant = bucket.take(start + step.at, step.wanted);
    EXPECT_EQ(grant.bytes, step.bytes) << step.at.count() << " ms";
    EXPECT_EQ(grant.wait, step.wait) << step.at.count() << " ms";
  }
}

TEST(TokenBucketTest, ManyTakersTogetherGetTheRateAndNoMore) {
  // Eight transfers asking for blocks of 1 MiB, each coming back when its
  // wait is over, on a simulated clock: whatever the rate, what passed by
  // any moment is the rate times the time, give or take a burst.
  for (int64_t rate : {int64_t{1024}, int64_t{800 * 1024}, int64_t{4 * 1024 * 1024}, int64_t{100 * 1024 * 1024}}) {
    SCOPED_TRACE(rate);
    const Clock::time_point start{};
    TokenBucket bucket(rate, start);
    std::vector<Clock::time_point> next(8, start);
    int64_t passed = 0;
    const Clock::time_point end = start + std::chrono::seconds(60);
    while (true) {
      auto taker = std::min_element(next.begin(), next.end());
      Clock::time_point now = *taker;
      if (now >= end) break;
      auto grant = bucket.take(now, 1024 * 1024);
      passed += grant.bytes;
      // A taker that got bytes writes them and is back at once.
      *taker = grant.bytes > 0 ? now + std::chrono::microseconds(1) : now + grant.wait;
      double seconds = std::chrono::duration<double>(now - start).count();
      ASSERT_LE(static_cast<double>(passed), seconds * static_cast<double>(rate) + 1) << seconds << " s";
    }
    double expected = 60.0 * static_cast<double>(rate);
    EXPECT_GE(static_cast<double>(passed), expected - static_cast<double>(TokenBucket::kPiece));
  }
}

// Takes what it is given, for the writer's tests.
class Collect : public BodySink {
 public:
  Result<void> write(std::span<const std::byte> data) override {
    pieces.push_back(data.size());
    return {};
  }
  std::vector<size_t> pieces;
};

TEST(ThrottledWriterTest, HandsABlockOnInPiecesOfWhatTheLimitLetsPassAndAllOfItOnceStopped) {
  std::vector<std::byte> block(100 * 1024);
  {
    // 1 MiB a second: the burst is 128 KiB, so the block passes in pieces
    // of at least 16 KiB, all of it in the end.
    Collect inner;
    BandwidthLimit limit(1024 * 1024);
    ThrottledWriter writer(inner, limit, Context::background());
    ASSERT_TRUE(writer.write(block).has_value());
    size_t total = 0;
    for (size_t piece : inner.pieces) {
      total += piece;
      EXPECT_TRUE(piece >= static_cast<size_t>(TokenBucket::kPiece) || total == block.size()) << piece;
    }
    EXPECT_EQ(total, block.size());
  }
  {
    // A transfer that is stopped while it waits keeps every byte it received.
    Collect inner;
    BandwidthLimit limit(1024);
    Context stopped = Context::background().child();
    stopped.cancel();
    ThrottledWriter writer(inner, limit, stopped);
    ASSERT_TRUE(writer.write(block).has_value());
    EXPECT_EQ(inner.pieces, std::vector<size_t>{block.size()});
  }
}

TEST(BandwidthLimitTest, AnExportUnderALimitDeliversEveryFileWhole) {
  ServiceFixture f(testing::fixedSizeAccount(12, 300 * 1024));
  f.signIn();
  auto records = f.runExport(ExportOptions{.transfers = 4, .bytesPerSecond = 8 * 1024 * 1024});
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_EQ(records.back().Error, "");
  EXPECT_EQ(f.exportedFiles().size(), 12u);
  Verifier verifier(*f.db, f.services->directories, f.services->api);
  auto totals = verifier.run(f.mainCtx, f.destination(), {});
  ASSERT_TRUE(totals.has_value()) << totals.error().message();
  EXPECT_EQ(totals->verified, 12);
  EXPECT_TRUE(totals->ok());
}

}  // namespace
}  // namespace pixmora
