/*
 * Checks how progress records pass from producers to a consumer, and how a writer counts and
 * hashes what its sink accepted. A producer either offers a record, which waits until it is taken
 * or the context ends, or posts one and gets a ticket for replacing it or waiting on it. A
 * consumer that loops on take runs in its own thread until close makes take come back empty. Tests
 * therefore close the stream before joining such a consumer, and read what it collected only after
 * the join.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "download/hashing/counting_writer.h"
#include "download/report/status.h"
#include "support/status_printer.h"

namespace pixmora {
namespace {

TEST(Status, EachStageHasItsNameAndDescribeListsTheFieldsInOrder) {
  const std::pair<RunStage, std::string_view> names[] = {
      {RunStage::Preparing, "preparing"},
      {RunStage::Downloading, "downloading"},
      {RunStage::Finished, "finished"},
      {RunStage::Failed, "failed"},
  };
  for (const auto& [stage, name] : names) EXPECT_EQ(stageName(stage), name);
  Status failed{.Stage = RunStage::Failed, .Error = "could not download media: context canceled"};
  EXPECT_EQ(failed.describe(), "{failed could not download media: context canceled 0 0 0 0}");
  // The byte counts exceed 32 bits, so a narrower field or conversion would show up here.
  Status big{.Stage = RunStage::Downloading,
             .DownloadedFiles = 3,
             .TotalFiles = 10,
             .DownloadedBytes = 5'000'000'000,
             .TotalBytes = 9'000'000'000};
  // An empty error still keeps its place, hence the two spaces after the stage.
  EXPECT_EQ(big.describe(), "{downloading  3 10 5000000000 9000000000}");
}

TEST(StatusStream, HandsRecordsOverInOrderAndEndsAtClose) {
  StatusStream stream;
  Context ctx = Context::background();
  std::vector<int64_t> seen;
  std::jthread consumer([&] {
    while (auto record = stream.take()) seen.push_back(record->DownloadedFiles);
  });
  for (int i = 1; i <= 100; ++i) {
    EXPECT_TRUE(stream.offer(Status{.Stage = RunStage::Preparing, .DownloadedFiles = i}, ctx));
  }
  stream.close();
  consumer.join();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i + 1);
}

// The returned thread joins when destroyed, so callers must hold it in a variable: a discarded one
// would finish the cancel before the next statement. The context is captured by value, yet
// cancelling the copy ends the caller's context too.
std::jthread cancelAfter(Context ctx, std::chrono::microseconds delay) {
  return std::jthread([ctx, delay] {
    std::this_thread::sleep_for(delay);
    ctx.cancel();
  });
}

TEST(StatusStream, OfferGivesUpWhenTheContextEnds) {
  StatusStream stream;
  Context ctx = Context::background().child();
  auto canceller = cancelAfter(ctx, std::chrono::milliseconds(20));
  EXPECT_FALSE(stream.offer(Status{.Stage = RunStage::Downloading}, ctx));  // nobody takes it
  EXPECT_FALSE(stream.offer(Status{.Stage = RunStage::Failed}, ctx));       // already cancelled
  stream.close();
  EXPECT_FALSE(stream.take().has_value());  // withdrawn records never arrive
}

// A cancel that lands while the consumer is taking: whichever way each
// offer ends, it must tell the truth about whether its record arrived.
TEST(StatusStream, EveryOfferTellsWhetherItsRecordArrived) {
  // The delay grows by 5 microseconds a round, from 0 to 995, so the cancel lands at different
  // points of the hand-over.
  for (int round = 0; round < 200; ++round) {
    StatusStream stream;
    Context ctx = Context::background().child();
    std::vector<int64_t> seen;
    std::jthread consumer([&] {
      while (auto record = stream.take()) seen.push_back(record->DownloadedFiles);
    });
    auto canceller = cancelAfter(ctx, std::chrono::microseconds(round * 5));
    std::vector<int64_t> delivered;
    for (int64_t i = 1; i <= 100'000; ++i) {
      if (!stream.offer(Status{.Stage = RunStage::Preparing, .DownloadedFiles = i}, ctx)) break;
      delivered.push_back(i);
    }
    canceller.join();
    stream.close();
    consumer.join();
    // A record that arrived although its offer returned false would make `seen` one longer; one
    // lost after a true would make it shorter.
    ASSERT_EQ(seen, delivered) << "round " << round;
  }
}

TEST(StatusStream, TwoProducersBothDeliver) {
  StatusStream stream;
  Context ctx = Context::background();
  // Each producer marks its records with a stage of its own.
  std::jthread a([&] {
    for (int i = 0; i < 50; ++i) stream.offer(Status{.Stage = RunStage::Preparing, .DownloadedFiles = i}, ctx);
  });
  std::jthread b([&] {
    for (int i = 0; i < 50; ++i) stream.offer(Status{.Stage = RunStage::Downloading, .DownloadedFiles = i}, ctx);
  });
  // The number expected next from each producer. The two may interleave freely: after Preparing 0,
  // Downloading 0, Preparing 1 it holds {2, 1}.
  std::vector<int64_t> nextOf(2, 0);
  for (int n = 0; n < 100; ++n) {
    auto record = stream.take();
    ASSERT_TRUE(record.has_value());
    int producer = record->Stage == RunStage::Preparing ? 0 : 1;
    EXPECT_EQ(record->DownloadedFiles, nextOf[producer]++);  // each producer's order holds
  }
}

TEST(StatusStream, AWithdrawnOfferDoesNotHoldUpLaterOnes) {
  StatusStream stream;
  Context stopped = Context::background().child();
  {
    auto canceller = cancelAfter(stopped, std::chrono::milliseconds(20));
    // Placed in the slot, never taken, withdrawn at the cancel.
    EXPECT_FALSE(stream.offer(Status{.Stage = RunStage::Downloading, .DownloadedFiles = 1}, stopped));
  }
  // Differs from the withdrawn record in stage and count, so a stale record left in the slot would
  // fail the comparison.
  const Status kept{.Stage = RunStage::Finished, .DownloadedFiles = 2};
  std::jthread consumer([&] {
    auto record = stream.take();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(*record, kept);
  });
  EXPECT_TRUE(stream.offer(kept, Context::background()));
}

// Keeps what is written in memory. A negative failAfter means no limit; otherwise a write that
// would pass the limit is refused whole and appends nothing, while one that exactly reaches it
// succeeds.
class MemorySink : public BodySink {
 public:
  Result<void> write(std::span<const std::byte> data) override {
    if (failAfter >= 0 && static_cast<int64_t>(bytes.size() + data.size()) > failAfter) {
      return std::unexpected(Error("disk full"));
    }
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::string bytes;
  int64_t failAfter = -1;
};

// A view of the text's own bytes, not a copy, so the text must outlive the span.
std::span<const std::byte> asBytes(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

// Posted records: a consumer that falls behind finds the newest figures,
// one that keeps up gets every record, and the turn passes to a producer
// that places its own record once the posted one is taken.
TEST(StatusStream, APostedRecordNotYetTakenIsReplacedByTheNext) {
  StatusStream stream;
  Context ctx = Context::background();
  auto files = [](int64_t n) { return Status{.Stage = RunStage::Downloading, .DownloadedFiles = n}; };
  std::optional<uint64_t> last;
  for (int64_t i = 1; i <= 5; ++i) {
    // Passing the previous ticket lets the new record replace that one if it is still waiting.
    // Nobody takes during this loop, so a post that waited for a consumer would hang here.
    last = stream.post(files(i), last, ctx);
    ASSERT_TRUE(last);
  }
  EXPECT_EQ(stream.take()->DownloadedFiles, 5);  // the four before it were replaced
  // Taken: the next one posted comes after it, and so does a placed one.
  last = stream.post(files(6), last, ctx);
  ASSERT_TRUE(last);
  // Needs its own thread, because offer returns only once its record is taken, and 6 comes out
  // first.
  std::jthread placer([&] { EXPECT_TRUE(stream.offer(files(7), ctx)); });
  EXPECT_EQ(stream.take()->DownloadedFiles, 6);
  EXPECT_EQ(stream.take()->DownloadedFiles, 7);
  placer.join();

  // A consumer that keeps up sees every record.
  std::vector<int64_t> seen;
  std::jthread consumer([&] {
    while (auto record = stream.take()) seen.push_back(record->DownloadedFiles);
  });
  for (int64_t i = 8; i <= 20; ++i) {
    last = stream.post(files(i), last, ctx);
    ASSERT_TRUE(last);
    // Waits until the posted record is taken. Without this the next post could replace it and the
    // consumer would miss a number; after the last round it also ensures 20 is out before close.
    ASSERT_TRUE(stream.settlePosted(*last, ctx));
  }
  stream.close();
  consumer.join();
  EXPECT_EQ(seen, (std::vector<int64_t>{8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
}

TEST(StatusStream, APostedRecordNobodyTakesIsWithdrawnWhenTheContextEnds) {
  StatusStream stream;
  Context ctx = Context::background().child();
  auto ticket = stream.post(Status{.Stage = RunStage::Downloading, .DownloadedFiles = 1}, std::nullopt, ctx);
  ASSERT_TRUE(ticket);
  auto canceller = cancelAfter(ctx, std::chrono::milliseconds(20));
  // Waits on the untaken record until the cancel, then reports that it never arrived.
  EXPECT_FALSE(stream.settlePosted(*ticket, ctx));
  // Withdrawn, and the turn is free: another producer's record goes through.
  Context other = Context::background();
  std::jthread consumer([&] { EXPECT_EQ(stream.take()->Stage, RunStage::Failed); });
  EXPECT_TRUE(stream.offer(Status{.Stage = RunStage::Failed}, other));
}

TEST(CounterWriter, CountsAndHashesOnlyWhatTheFileAccepted) {
  MemorySink sink;
  CounterWriter writer(sink);
  EXPECT_EQ(writer.GetMD5Sum(), "d41d8cd98f00b204e9800998ecf8427e");
  ASSERT_TRUE(writer.write(asBytes("hello ")).has_value());
  ASSERT_TRUE(writer.write(asBytes("world")).has_value());
  EXPECT_EQ(writer.GetCount(), 11);
  EXPECT_EQ(writer.GetMD5Sum(), "5eb63bbbe01eeed093cb22bb8f5acdc3");
  EXPECT_EQ(writer.GetMD5Sum(), "5eb63bbbe01eeed093cb22bb8f5acdc3");  // reading does not reset

  // The sink holds 11 bytes, so two more make 13, past the limit of 12. The refused write must
  // leave both count and digest as they were.
  sink.failAfter = 12;
  auto refused = writer.write(asBytes("!!"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "disk full");
  EXPECT_EQ(writer.GetCount(), 11);
  EXPECT_EQ(writer.GetMD5Sum(), "5eb63bbbe01eeed093cb22bb8f5acdc3");
}

}  // namespace
}  // namespace pixmora
