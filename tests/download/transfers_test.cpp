// Several transfers at once: the same tree whatever their number, records
// that keep their rules, a stop that ends them all, and fewer transfers
// while the service says it is overwhelmed.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "download/transfer_limit.h"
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
  int64_t completions = 0, mostUnderWay = 0;
  for (size_t i = kFiles + 1; i + 1 < records.size(); ++i) {
    const Status& before = records[i - 1];
    const Status& record = records[i];
    ASSERT_EQ(record.Stage, RunStage::Downloading) << i;
    EXPECT_EQ(record.Error, "");
    EXPECT_EQ(record.TotalFiles, kFiles);
    EXPECT_EQ(record.TotalBytes, kTotal);
    // Files rise one at a time, bytes never fall, nothing passes the totals.
    EXPECT_TRUE(record.DownloadedFiles == before.DownloadedFiles ||
                record.DownloadedFiles == before.DownloadedFiles + 1)
        << before.describe() << " then " << record.describe();
    EXPECT_GE(record.DownloadedBytes, before.DownloadedBytes) << before.describe() << " then " << record.describe();
    EXPECT_LE(record.DownloadedBytes, kTotal);
    if (record.DownloadedFiles > before.DownloadedFiles) ++completions;
    // Bytes beyond the files completed belong to transfers under way.
    mostUnderWay = std::max(mostUnderWay, record.DownloadedBytes - record.DownloadedFiles * kSize);
  }
  EXPECT_EQ(completions, kFiles);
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
  faults.rateLimit = 128 * 1024;  // two seconds a file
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

TEST(TransfersTest, TooManyRequestsLowerTheTransfersAndGoodAnswersRaiseThemAgain) {
  ServiceFixture f(testing::fixedSizeAccount(130, 1024));
  f.signIn();
  devserver::Faults faults;
  // The first three downloads, all begun before any answer came back.
  faults.endpoints = {{.endpoint = Endpoint::Download, .status = 429, .times = 3, .retryAfter = "0"}};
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
  EXPECT_EQ(changes,
            (std::vector<std::string>{"the service answered 429: 4 transfers", "50 transfers ended well: 5 transfers",
                                      "50 transfers ended well: 6 transfers"}));
}

// The count's own rules, event by event.
TEST(TransferLimitTest, HalvesOncePerBurstNotBelowOneAndClimbsBackOneInFifty) {
  testing::TempDir home;
  Logger logger((home / "log").string(), LogLevel::Error);
  TransferLimit limit(8, logger);
  uint64_t early = limit.era();
  limit.throttled(503, early);
  EXPECT_EQ(limit.current(), 4);
  limit.throttled(429, early);  // begun before the cut: the same burst
  EXPECT_EQ(limit.current(), 4);
  limit.throttled(503, limit.era());
  limit.throttled(503, limit.era());
  limit.throttled(503, limit.era());
  EXPECT_EQ(limit.current(), 1);
  for (int i = 0; i < TransferLimit::kSuccessesPerStep - 1; ++i) limit.succeeded();
  EXPECT_EQ(limit.current(), 1);
  limit.succeeded();
  EXPECT_EQ(limit.current(), 2);
  // A throttle starts the count of successes again.
  for (int i = 0; i < 30; ++i) limit.succeeded();
  limit.throttled(503, early);  // an old transfer's: no cut, but the streak is over
  EXPECT_EQ(limit.current(), 2);
  for (int i = 0; i < 30; ++i) limit.succeeded();
  EXPECT_EQ(limit.current(), 2);
  for (int i = 0; i < 1000; ++i) limit.succeeded();
  EXPECT_EQ(limit.current(), 8);  // never above the number asked for
}

}  // namespace
}  // namespace pixmora
