// Several transfers at once: the same tree whatever their number, records
// that keep their rules, a stop that ends them all, and fewer transfers
// while the service says it is overwhelmed.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "download/transfer/processor_ticks.h"
#include "download/transfer/transfer_limit.h"
#include "download/verifier.h"
#include "support/service_fixture.h"

namespace pixmora {
namespace {

using devserver::Endpoint;
using testing::md5Of;
using testing::readText;
using testing::ServiceFixture;
namespace fs = std::filesystem;

// Every file below `root` by relative path, with its MD5 sum.
std::map<std::string, std::string> treeOf(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) tree[fs::relative(entry.path(), root).string()] = md5Of(entry.path());
  }
  return tree;
}

size_t partialFilesBelow(const fs::path& root) {
  size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().ends_with("+partial")) ++count;
  }
  return count;
}

// Folders of the same name side by side, and in each the same file names
// several times over, with sizes that make transfers end out of order.
devserver::Options clashingAccount() {
  devserver::Options options;
  options.pageSize = 16;
  auto& account = options.account;
  account.directories = {
      {"d0", "root", ""}, {"a1", "Album", "d0"}, {"a2", "Album", "d0"}, {"b", "Beach", "a1"}, {"c", "Album", "b"}};
  int id = 0;
  for (const char* dir : {"d0", "a1", "a2", "b", "c"}) {
    for (const char* name : {"x.jpg", "x.jpg", "y.jpg", "x.jpg", "Album", "z", "y.jpg"}) {
      ++id;
      account.media.push_back({.id = std::to_string(id),
                               .directoryId = dir,
                               .filename = name,
                               .size = 500 + static_cast<std::uint64_t>(id * 7919 % 40000),
                               .video = false});
    }
  }
  return options;
}

TEST(TransfersTest, OneFourOrSixteenAtOnceGiveTheSameTreeNamesAndSums) {
  ServiceFixture f(clashingAccount());
  f.signIn();
  devserver::Faults faults;
  faults.rateLimit = 2 * 1024 * 1024;  // up to 20 ms a file: transfers end out of queue order
  f.server.setFaults(faults);
  std::map<std::string, std::string> first;
  for (int transfers : {1, 4, 16}) {
    SCOPED_TRACE(std::to_string(transfers) + " at once");
    fs::remove_all(f.destination());
    fs::create_directories(f.destination());
    auto records = f.runExport(ExportOptions{.transfers = transfers});
    ASSERT_EQ(records.back().Stage, RunStage::Finished);
    ASSERT_EQ(records.back().Error, "");
    auto tree = treeOf(f.destination());
    EXPECT_EQ(tree.size(), f.server.account().media().size());
    // The verification names files as the export did, whatever the number.
    Verifier verifier(*f.db, f.services->directories, f.services->api);
    auto totals = verifier.run(f.mainCtx, f.destination(), {});
    ASSERT_TRUE(totals.has_value()) << totals.error().message();
    EXPECT_EQ(totals->verified, static_cast<int64_t>(tree.size()));
    EXPECT_TRUE(totals->ok());
    EXPECT_EQ(totals->leftovers, 0);
    if (first.empty()) {
      first = tree;
      // The clash rule at work in every folder, folders first.
      std::string root = "Pixmora Download " + f.server.email();
      for (const char* path : {"/x.jpg", "/x (2).jpg", "/x (4).jpg", "/Album (5)", "/Album/x.jpg", "/Album/x (9).jpg",
                               "/Album/Beach/Album/y (35).jpg"}) {
        EXPECT_TRUE(tree.contains(root + path)) << path;
      }
    } else {
      EXPECT_EQ(tree, first);
    }
  }
}

TEST(TransfersTest, EightAtOnceKeepTheRecordRules) {
  // The stand-in paces its writes of up to 1 MiB: files of two of them
  // arrive in two steps, half of each file under way for a while.
  constexpr int64_t kSize = 2 * 1024 * 1024;
  constexpr int64_t kFiles = 24, kTotal = kFiles * kSize;
  ServiceFixture f(testing::fixedSizeAccount(kFiles, kSize));
  f.signIn();
  devserver::Faults faults;
  faults.rateLimit = 8 * 1024 * 1024;  // a quarter of a second a file
  f.server.setFaults(faults);
  auto records = f.runExport(ExportOptions{.transfers = 8});
  ASSERT_GT(records.size(), static_cast<size_t>(kFiles + 1));
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;

  for (int64_t i = 0; i < kFiles; ++i) {
    EXPECT_EQ(records[i], (Status{.Stage = RunStage::Preparing, .DownloadedFiles = i + 1, .TotalFiles = kFiles}));
  }
  EXPECT_EQ(records[kFiles], (Status{.Stage = RunStage::Downloading, .TotalFiles = kFiles, .TotalBytes = kTotal}));
  int64_t mostUnderWay = 0;
  for (size_t i = kFiles + 1; i + 1 < records.size(); ++i) {
    const Status& before = records[i - 1];
    const Status& record = records[i];
    ASSERT_EQ(record.Stage, RunStage::Downloading) << i;
    EXPECT_EQ(record.Error, "");
    EXPECT_EQ(record.TotalFiles, kFiles);
    EXPECT_EQ(record.TotalBytes, kTotal);
    // Files and bytes never fall, nothing passes the totals. A consumer
    // that falls behind finds the newest figures: files may rise by more
    // than one.
    EXPECT_GE(record.DownloadedFiles, before.DownloadedFiles) << before.describe() << " then " << record.describe();
    EXPECT_GE(record.DownloadedBytes, before.DownloadedBytes) << before.describe() << " then " << record.describe();
    EXPECT_LE(record.DownloadedBytes, kTotal);
    // Bytes beyond the files completed belong to transfers under way.
    mostUnderWay = std::max(mostUnderWay, record.DownloadedBytes - record.DownloadedFiles * kSize);
  }
  // The last completion record always arrives, before the end.
  EXPECT_EQ(records[records.size() - 2].DownloadedFiles, kFiles);
  // More than one file's worth under way at once: their bytes all count.
  EXPECT_GT(mostUnderWay, kSize);
  EXPECT_EQ(records.back(), (Status{.Stage = RunStage::Finished,
                                    .DownloadedFiles = kFiles,
                                    .TotalFiles = kFiles,
                                    .DownloadedBytes = kTotal,
                                    .TotalBytes = kTotal}));
}

TEST(TransfersTest, AStopEndsEveryTransferKeepsWhatTheyReceivedAndTheNextRunCompletesFromThere) {
  ServiceFixture f(testing::fixedSizeAccount(16, 256 * 1024));
  f.signIn();
  devserver::Faults faults;
  faults.rateLimit = 64 * 1024;  // four seconds a file: the stop comes well before any ends
  f.server.setFaults(faults);
  auto stream = f.manager->Start(f.destination(), ExportOptions{.transfers = 8});
  ASSERT_NE(stream, nullptr);
  // Records are taken until eight partial files show eight transfers under
  // way, and bytes have reached them.
  std::vector<Status> records;
  auto receiving = [&] {
    return !records.empty() && records.back().Stage == RunStage::Downloading && records.back().DownloadedBytes > 0;
  };
  while (partialFilesBelow(f.destination()) < 8 || !receiving()) {
    auto record = stream->take();
    ASSERT_TRUE(record.has_value());
    records.push_back(*record);
    ASSERT_NE(record->Stage, RunStage::Failed) << record->Error;
    ASSERT_NE(record->Stage, RunStage::Finished);
  }
  f.manager->Stop();
  // The stream closes once the run has ended; a stopped run's last record
  // may not reach a consumer that stopped it.
  auto rest = ServiceFixture::drain(*stream);
  for (const Status& record : rest) EXPECT_NE(record.Stage, RunStage::Finished);
  // Nothing took its final name; the bytes each transfer received wait in
  // its partial file.
  std::multiset<std::string> held;  // "bytes=SIZE-" of each
  for (const auto& [path, size] : f.exportedFiles()) {
    EXPECT_TRUE(path.ends_with("+partial")) << path;
    EXPECT_GT(size, 0u) << path;
    held.insert("bytes=" + std::to_string(size) + "-");
  }
  EXPECT_FALSE(held.empty());
  EXPECT_LE(held.size(), 8u);

  f.server.setFaults({});
  f.server.clearLog();
  auto next = f.runExport(ExportOptions{.transfers = 8});
  ASSERT_EQ(next.back().Stage, RunStage::Finished);
  EXPECT_EQ(next.back().Error, "");
  EXPECT_EQ(f.exportedFiles().size(), 16u);
  EXPECT_EQ(partialFilesBelow(f.destination()), 0u);
  // Each partial file was gone on from where it ended.
  std::multiset<std::string> asked;
  for (const auto& request : f.server.requestLog()) {
    if (request.endpoint == Endpoint::Download && !request.range.empty()) asked.insert(request.range);
  }
  EXPECT_EQ(asked, held);
  // And every file holds the bytes of one media, each media's once.
  std::multiset<std::string> sums, expected;
  for (const auto& [path, md5] : treeOf(f.destination())) sums.insert(md5);
  for (size_t i = 0; i < f.server.account().media().size(); ++i) expected.insert(f.server.account().md5(i));
  EXPECT_EQ(sums, expected);
}

// Files large enough to be hashed side by side, several at once: each is
// checked against its own MD5, and one the service lists with a wrong sum
// fails alone and leaves nothing under its name.
TEST(TransfersTest, LargeFilesHashedSideBySideAreEachCheckedAgainstTheirOwnSum) {
  ServiceFixture f(testing::fixedSizeAccount(12, (3 << 20) + 4321));
  f.signIn();
  devserver::Faults faults;
  faults.md5Wrong = devserver::MediaSet::of({"5"});
  f.server.setFaults(faults);
  auto records = f.runExport(ExportOptions{.transfers = 8});
  ASSERT_EQ(records.back().Stage, RunStage::Finished);
  EXPECT_EQ(records.back().Error, "1 file could not be downloaded");
  auto tree = treeOf(f.destination());
  std::multiset<std::string> sums, expected;
  for (const auto& [path, md5] : tree) sums.insert(md5);
  const auto& media = f.server.account().media();
  for (size_t i = 0; i < media.size(); ++i) {
    if (media[i].id != "5") expected.insert(f.server.account().md5(i));
  }
  EXPECT_EQ(sums, expected);
  std::string log = readText(f.home / "test.log");
  EXPECT_NE(log.find(": could not download file: md5sum mismatch: "), std::string::npos) << log;
}

TEST(TransfersTest, TooManyRequestsLowerTheTransfersForAMinuteAtLeast) {
  ServiceFixture f(testing::fixedSizeAccount(130, 1024));
  f.signIn();
  devserver::Faults faults;
  // The first three downloads, all begun before any answer came back: each
  // answer takes long enough for the run to send off its first transfers.
  // (A request sent after the first 429, with fewer transfers going than the
  // count then allowed, cuts it again, and rightly so.)
  faults.endpoints = {{.endpoint = Endpoint::Download, .status = 429, .times = 3, .retryAfter = "0"}};
  faults.latency = std::chrono::milliseconds(50);
  f.server.setFaults(faults);
  auto records = f.runExport(ExportOptions{.transfers = 8});
  ASSERT_EQ(records.back().Stage, RunStage::Finished);
  EXPECT_EQ(records.back().Error, "");
  EXPECT_EQ(f.exportedFiles().size(), 130u);

  std::string log = readText(f.home / "test.log");
  std::vector<std::string> changes;
  for (size_t at = log.find(" at once from now on"); at != std::string::npos;
       at = log.find(" at once from now on", at + 1)) {
    size_t start = log.rfind("ERROR | ", at);
    changes.push_back(log.substr(start + 8, at - start - 8));
  }
  // 127 files arrive well afterwards, but within the minute after the 429.
  EXPECT_EQ(changes, (std::vector<std::string>{"the service answered 429: 4 transfers"}));
}

// A service that refuses more than 10 requests at once, over a link where
// more transfers pay: the count found may go past it once, is then cut, and
// stays at or below it, and every file arrives.
TEST(TransfersTest, ACountFoundAgainstAServiceThatLimitsRequestsSettlesWithinTheLimit) {
  ServiceFixture f(testing::fixedSizeAccount(200, 1024));
  f.signIn();
  devserver::Faults faults;
  faults.latency = std::chrono::milliseconds(50);
  faults.mostAtOnce = 10;
  f.server.setFaults(faults);
  // The link decides here, not how loaded the machine running the test is.
  auto records = f.runExport(ExportOptions{.mindProcessors = false});
  ASSERT_EQ(records.back().Stage, RunStage::Finished);
  EXPECT_EQ(records.back().Error, "");
  EXPECT_EQ(f.exportedFiles().size(), 200u);

  std::string log = readText(f.home / "test.log");
  std::vector<int> counts;
  for (size_t at = log.find(" transfers at once from now on"); at != std::string::npos;
       at = log.find(" transfers at once from now on", at + 1)) {
    size_t start = log.find_last_not_of("0123456789", at - 1) + 1;
    counts.push_back(std::stoi(log.substr(start, at - start)));
  }
  ASSERT_GE(counts.size(), 2u) << log;
  EXPECT_EQ(counts.front(), 10) << log;  // the first step up is a small one
  EXPECT_LE(counts.back(), 10) << log;
}

// The count's own rules, event by event.
TEST(TransferLimitTest, HalvesOncePerBurstNotBelowOneAndClimbsBackOneInFiftyAfterAMinute) {
  testing::TempDir home;
  Logger logger((home / "log").string(), LogLevel::Error);
  TransferLimit limit(8, logger);
  TransferLimit::Clock::time_point start{};
  auto at = [&](int seconds) { return start + std::chrono::seconds(seconds); };
  uint64_t early = limit.era();
  limit.throttled(503, early, at(0));
  EXPECT_EQ(limit.current(), 4);
  limit.throttled(429, early, at(0));  // begun before the cut: the same burst
  EXPECT_EQ(limit.current(), 4);
  limit.throttled(503, limit.era(), at(1));
  limit.throttled(503, limit.era(), at(1));
  limit.throttled(503, limit.era(), at(1));
  EXPECT_EQ(limit.current(), 1);
  // Within the minute after the answer, nothing raises it.
  for (int i = 0; i < 500; ++i) limit.succeeded(0, 0, at(60));
  EXPECT_EQ(limit.current(), 1);
  for (int i = 0; i < TransferLimit::kSuccessesPerStep - 1; ++i) limit.succeeded(0, 0, at(61));
  EXPECT_EQ(limit.current(), 1);
  limit.succeeded(0, 0, at(61));
  EXPECT_EQ(limit.current(), 2);
  // A throttle starts the count of successes and the minute again.
  for (int i = 0; i < 30; ++i) limit.succeeded(0, 0, at(62));
  limit.throttled(503, early, at(62));  // an old transfer's: no cut, but the streak is over
  EXPECT_EQ(limit.current(), 2);
  for (int i = 0; i < 100; ++i) limit.succeeded(0, 0, at(100));
  EXPECT_EQ(limit.current(), 2);
  for (int i = 0; i < 1000; ++i) limit.succeeded(0, 0, at(200));
  EXPECT_EQ(limit.current(), 8);  // never above the number asked for
}

// The search for a count, over ends at the rates a link gives for each
// count: `perTransfer` files a second each transfer, up to `linkFiles` in
// all; every file 24 KiB. Ends come evenly spread in time, and the
// processors are `busy` (a share) all along.
struct Link {
  double perTransfer;
  double linkFiles;
  double busy = 0.1;
};

int settledCount(const Link& link, std::string* log = nullptr) {
  testing::TempDir home;
  Logger logger((home / "log").string(), LogLevel::Info);
  TransferLimit::Clock::time_point now{};
  auto processors = [&]() -> std::optional<ProcessorTicks> {
    // Two processors and a tick a millisecond.
    auto ticks = static_cast<uint64_t>(
        2 * std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    return ProcessorTicks{.busy = static_cast<uint64_t>(static_cast<double>(ticks) * link.busy), .total = ticks};
  };
  TransferLimit limit(8, 32, logger, processors);
  for (int file = 0; file < 5000; ++file) {
    double rate = std::min(link.linkFiles, link.perTransfer * limit.current());
    now += std::chrono::duration_cast<TransferLimit::Clock::duration>(std::chrono::duration<double>(1 / rate));
    limit.succeeded(limit.generation(), 24 << 10, now);
  }
  if (log) *log = readText(home / "log");
  return limit.current();
}

TEST(TransferLimitTest, FindsItsCountWhereTheLinkStopsPaying) {
  struct Case {
    const char* link;
    Link rates;
    int found;
  };
  const Case cases[] = {
      // 40 ms a request, a link that carries 800 files/s: all the way up.
      {"latency bound", {25, 800}, 32},
      // A link that is full at 8: one step up shows it, and back.
      {"full at 8", {25, 200}, 8},
      // Full at 12: 20 brings less than a third of its rise over 10.
      {"full at 12", {25, 300}, 10},
      // Full at 20: 32 brings nothing over 20.
      {"full at 20", {25, 500}, 20},
      // Every transfer would pay, but the processors are busy already (a
      // service on the same machine): the search would only cost the run.
      {"processors busy", {1000, 1e9, 0.9}, 8},
  };
  for (const Case& c : cases) EXPECT_EQ(settledCount(c.rates), c.found) << c.link;

  std::string log;
  settledCount({1000, 1e9, 0.9}, &log);
  EXPECT_NE(log.find("with 8, the processors 90% busy: keeping 8"), std::string::npos) << log;
}

// Transfers that all began at the run's start end in one round: the first
// count is judged from their start, after that round, not after a second.
TEST(TransferLimitTest, TheFirstCountIsJudgedFromTheFirstTransfersStart) {
  testing::TempDir home;
  Logger logger((home / "log").string(), LogLevel::Info);
  TransferLimit limit(8, 32, logger);
  TransferLimit::Clock::time_point start{};
  limit.began(start);
  limit.began(start + std::chrono::milliseconds(100));  // later starts change nothing
  for (int i = 0; i < 8; ++i) limit.succeeded(limit.generation(), 1000, start + std::chrono::milliseconds(150));
  EXPECT_EQ(limit.current(), 10);
  std::string log = readText(home / "log");
  EXPECT_NE(log.find("53 files/s, 53333 bytes/s with 8: trying 10"), std::string::npos) << log;
}

TEST(ProcessorTicksTest, ReadsTheMachinesTicksAndTellsTheBusyShareBetweenTwoReadings) {
  auto earlier = ProcessorTicks::read();
  ASSERT_TRUE(earlier.has_value());
  EXPECT_GT(earlier->total, 0U);
  EXPECT_LE(earlier->busy, earlier->total);
  // Busy for a while: the ticks move on, and the busy share is a share.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
  while (std::chrono::steady_clock::now() < until) {
  }
  auto later = ProcessorTicks::read();
  ASSERT_TRUE(later.has_value());
  EXPECT_GE(later->busy, earlier->busy);
  EXPECT_GT(later->total, earlier->total);
  auto busy = ProcessorTicks::busyBetween(*earlier, *later);
  ASSERT_TRUE(busy.has_value());
  EXPECT_GT(*busy, 0.0);
  EXPECT_LE(*busy, 1.0);

  EXPECT_EQ(ProcessorTicks::busyBetween({.busy = 10, .total = 100}, {.busy = 60, .total = 200}), 0.5);
  EXPECT_EQ(ProcessorTicks::busyBetween({.busy = 10, .total = 100}, {.busy = 10, .total = 100}), std::nullopt);
}

TEST(TransferLimitTest, AThrottleEndsTheSearchAndTheCountClimbsBackOnlyToWhereItWas) {
  testing::TempDir home;
  Logger logger((home / "log").string(), LogLevel::Info);
  TransferLimit limit(8, 32, logger);
  TransferLimit::Clock::time_point now{};
  auto end = [&](int files, std::chrono::milliseconds apart) {
    for (int i = 0; i < files; ++i) {
      now += apart;
      limit.succeeded(limit.generation(), 1000, now);
    }
  };
  end(17, std::chrono::milliseconds(10));  // 100 files/s with 8
  EXPECT_EQ(limit.current(), 10);
  end(21, std::chrono::milliseconds(7));  // 143 files/s with 10: faster
  EXPECT_EQ(limit.current(), 20);
  limit.throttled(429, limit.era(), now);
  EXPECT_EQ(limit.current(), 10);
  end(5000, std::chrono::milliseconds(1));  // fast, but within the minute
  EXPECT_EQ(limit.current(), 10);
  end(20000, std::chrono::milliseconds(10));
  EXPECT_EQ(limit.current(), 20);  // where it was, not further

  std::string log = readText(home / "log");
  EXPECT_NE(log.find("with 8: trying 10: 10 transfers at once from now on"), std::string::npos) << log;
  EXPECT_NE(log.find("faster than with 8: trying 20: 20 transfers at once from now on"), std::string::npos) << log;
}

}  // namespace
}  // namespace pixmora
