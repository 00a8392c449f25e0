// The pace the front ends show, fed as the progress task feeds it: the bytes
// received so far, sampled every 50 ms and at each row's end. Times are
// made up, never measured.
#include "download/transfer/transfer_rate.h"

#include <gtest/gtest.h>

namespace pixmora {
namespace {

using namespace std::chrono_literals;
using Clock = TransferRate::Clock;

constexpr double kServicePace = 1.6e6;  // bytes a second

// A resumed export: 324 of 2,000 files are on disk. The run finds them in
// its first moments (their rows end, nothing is received), then fetches
// the rest at the service's pace. Rows on disk add to the record's bytes
// but never to the bytes received, so the pace is the service's from its
// first showing on, and no time is shown before there is a pace.
TEST(TransferRate, AResumedExportShowsTheServicesPaceNotTheFilesFoundOnDisk) {
  TransferRate rate;
  auto start = Clock::time_point{} + 1h;
  for (int row = 0; row < 324; ++row) rate.add(start + row * 1ms, 0);
  EXPECT_EQ(rate.bytesPerSecond(), std::nullopt);
  EXPECT_EQ(rate.secondsLeft(100'000'000), std::nullopt);

  auto fetching = start + 400ms;
  rate.add(fetching, 0);
  std::optional<double> firstShown;
  for (auto t = 50ms; t <= 60s; t += 50ms) {
    auto received = static_cast<int64_t>(kServicePace * std::chrono::duration<double>(t).count());
    rate.add(fetching + t, received);
    if (t < TransferRate::kShortest) {
      EXPECT_EQ(rate.bytesPerSecond(), std::nullopt) << "at " << t.count() << " ms";
      continue;
    }
    auto shown = rate.bytesPerSecond();
    ASSERT_TRUE(shown.has_value()) << "at " << t.count() << " ms";
    if (!firstShown) firstShown = shown;
    EXPECT_NEAR(*shown, kServicePace, kServicePace * 0.01) << "at " << t.count() << " ms";
  }
  ASSERT_TRUE(firstShown.has_value());
  EXPECT_NEAR(*firstShown, kServicePace, kServicePace * 0.01);
  // 3,200,000 bytes left at 1.6 MB/s.
  ASSERT_TRUE(rate.secondsLeft(3'200'000).has_value());
  EXPECT_NEAR(*rate.secondsLeft(3'200'000), 2.0, 0.02);
  EXPECT_EQ(rate.secondsLeft(-5), 0.0);  // more counted than listed: nothing left
}

// The pace follows a change within the window, and a stall as long as the
// window leaves nothing to show rather than an old pace.
TEST(TransferRate, AveragesTheLastTenSecondsAndShowsNothingAfterAStall) {
  TransferRate rate;
  auto start = Clock::time_point{} + 1h;
  int64_t received = 0;
  auto t = start;
  auto run = [&](std::chrono::milliseconds length, double pace) {
    for (auto step = 50ms; step <= length; step += 50ms) {
      t += 50ms;
      received += static_cast<int64_t>(pace * 0.05);
      rate.add(t, received);
    }
  };
  run(20s, 8e6);
  ASSERT_TRUE(rate.bytesPerSecond().has_value());
  EXPECT_NEAR(*rate.bytesPerSecond(), 8e6, 8e4);
  run(5s, 2e6);  // half the window at the new pace
  ASSERT_TRUE(rate.bytesPerSecond().has_value());
  EXPECT_NEAR(*rate.bytesPerSecond(), 5e6, 1e5);
  run(10s, 2e6);
  ASSERT_TRUE(rate.bytesPerSecond().has_value());
  EXPECT_NEAR(*rate.bytesPerSecond(), 2e6, 2e4);
  run(5s, 0);  // the service stops sending
  ASSERT_TRUE(rate.bytesPerSecond().has_value());
  EXPECT_NEAR(*rate.bytesPerSecond(), 1e6, 3e4);
  run(10s, 0);
  EXPECT_EQ(rate.bytesPerSecond(), std::nullopt);
  EXPECT_EQ(rate.secondsLeft(1000), std::nullopt);
}

// A transfer that starts its file again lowers the total: the window starts
// anew instead of showing a negative pace.
TEST(TransferRate, ATotalThatStepsBackStartsTheWindowAgain) {
  TransferRate rate;
  auto start = Clock::time_point{} + 1h;
  rate.add(start, 0);
  rate.add(start + 2s, 4'000'000);
  ASSERT_TRUE(rate.bytesPerSecond().has_value());
  EXPECT_DOUBLE_EQ(*rate.bytesPerSecond(), 2e6);
  rate.add(start + 3s, 1'000'000);
  EXPECT_EQ(rate.bytesPerSecond(), std::nullopt);
  rate.add(start + 5s, 2'000'000);
  ASSERT_TRUE(rate.bytesPerSecond().has_value());
  EXPECT_DOUBLE_EQ(*rate.bytesPerSecond(), 5e5);
}

// Thousands of rows ending within one tick keep a handful of samples, and
// the pace stays right.
TEST(TransferRate, ABurstOfSamplesKeepsThePace) {
  TransferRate rate;
  auto start = Clock::time_point{} + 1h;
  for (int i = 0; i <= 200'000; ++i) rate.add(start + i * 100us, int64_t{i} * 100);  // 1 MB/s
  ASSERT_TRUE(rate.bytesPerSecond().has_value());
  EXPECT_NEAR(*rate.bytesPerSecond(), 1e6, 1e3);
}

}  // namespace
}  // namespace pixmora
