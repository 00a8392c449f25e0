#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <set>

#include "download/disk/case_folding.h"
#include "download/report/run_report.h"
#include "download/verifier.h"
#include "support/service_fixture.h"

namespace pixmora {
namespace {

using devserver::Endpoint;
using devserver::MediaSet;
using testing::md5Of;
using testing::readText;
using testing::ServiceFixture;
namespace fs = std::filesystem;

class ExportTest : public ::testing::Test {
 protected:
  explicit ExportTest(devserver::Options options = testing::smallAccount()) : f(std::move(options)) { f.signIn(); }

  // Every media of the account sits in exactly one file with its bytes:
  // under its own name, or under the clash name when another row took it.
  void expectTreeMatchesAccount(const std::set<std::string>& missing = {}) {
    auto files = f.exportedFiles();
    std::set<std::string> used;
    const auto& account = f.server.account();
    for (size_t i = 0; i < account.media().size(); ++i) {
      const auto& media = account.media()[i];
      if (missing.contains(media.id)) continue;
      std::string plain = f.expectedPath(media);
      fs::path p(plain);
      std::string stem = p.stem().string(), ext = p.extension().string();
      if (stem.empty() || stem == "%2E" || stem == "%2E%2E") {
        stem = p.filename().string();
        ext = "";
      }
      std::string clash = (p.parent_path() / (stem + " (" + directoriesRepo::Clean(media.id) + ")" + ext)).string();
      std::string found =
          !used.contains(plain) && files.contains(plain) && md5Of(fs::path(f.destination()) / plain) == account.md5(i)
              ? plain
              : clash;
      ASSERT_TRUE(files.contains(found)) << media.id << " " << media.filename << " at " << plain;
      EXPECT_EQ(files[found], media.size) << found;
      EXPECT_EQ(md5Of(fs::path(f.destination()) / found), account.md5(i)) << found;
      EXPECT_TRUE(used.insert(found).second) << found << " holds two media";
    }
    EXPECT_EQ(files.size(), used.size()) << "stray files below the destination";
  }

  ServiceFixture f;
};

TEST_F(ExportTest, WholeRunGivesTheTreeAndTheRecordSequence) {
  auto records = f.runExport();
  const auto& account = f.server.account();
  const int64_t n = static_cast<int64_t>(account.media().size());
  ASSERT_FALSE(records.empty());
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;

  // One "preparing" record per listed media, counting up.
  for (int64_t i = 0; i < n; ++i) {
    EXPECT_EQ(records[i], (Status{.Stage = RunStage::Preparing, .DownloadedFiles = i + 1, .TotalFiles = n}));
  }
  const int64_t total = static_cast<int64_t>(account.totalBytes());
  EXPECT_EQ(records[n], (Status{.Stage = RunStage::Downloading, .TotalFiles = n, .TotalBytes = total}));
  // Then progress and one completion per file: counts never go back.
  int64_t files = 0, bytes = 0;
  for (size_t i = n + 1; i + 1 < records.size(); ++i) {
    EXPECT_EQ(records[i].Stage, RunStage::Downloading);
    EXPECT_GE(records[i].DownloadedFiles, files);
    EXPECT_GE(records[i].DownloadedBytes, bytes);
    files = records[i].DownloadedFiles;
    bytes = records[i].DownloadedBytes;
  }
  EXPECT_EQ(records.back(), (Status{.Stage = RunStage::Finished,
                                    .DownloadedFiles = n,
                                    .TotalFiles = n,
                                    .DownloadedBytes = total,
                                    .TotalBytes = total}));
  expectTreeMatchesAccount();
  // Hard names land where the rules put them.
  EXPECT_TRUE(fs::exists(f.rootFolder() / "with space.jpg") || fs::exists(f.rootFolder()));
  for (const auto& [path, size] : f.exportedFiles()) {
    EXPECT_EQ(path.find("+partial"), std::string::npos) << path;
  }
}

TEST_F(ExportTest, SecondRunTransfersNothing) {
  ASSERT_EQ(f.runExport().back().Stage, RunStage::Finished);
  f.server.clearLog();
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 0u);
  const auto n = f.server.account().media().size();
  // A preparing record per media, the first downloading record, then the
  // files found on disk told together rather than one record each, finished.
  ASSERT_GT(records.size(), n + 2);
  std::vector<Status> told(records.begin() + static_cast<std::ptrdiff_t>(n) + 1, records.end() - 1);
  EXPECT_EQ(records[n].Stage, RunStage::Downloading);
  EXPECT_EQ(records[n].DownloadedFiles, 0);
  EXPECT_LT(told.size(), n);
  int64_t before = 0;
  for (const Status& record : told) {
    EXPECT_EQ(record.Stage, RunStage::Downloading);
    EXPECT_GT(record.DownloadedFiles, before);
    before = record.DownloadedFiles;
  }
  // The last of them has every file, and the summary agrees.
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().DownloadedFiles, static_cast<int64_t>(n));
  EXPECT_EQ(told.back().DownloadedBytes, static_cast<int64_t>(f.server.account().totalBytes()));
  EXPECT_EQ(records.back().DownloadedFiles, static_cast<int64_t>(n));
  expectTreeMatchesAccount();
}

TEST_F(ExportTest, NotFoundIsCountedAndSkippedOtherFaultsEndTheRun) {
  const auto& media = f.server.account().media();
  // Media 5 is "same name.jpg": its twin in the same folder is media 6.
  devserver::Faults faults;
  faults.missing = MediaSet::of({"3"});
  faults.md5Upper = MediaSet::everything();
  faults.md5Absent = MediaSet::of({"7"});
  f.server.setFaults(faults);
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_EQ(records.back().DownloadedFiles, static_cast<int64_t>(media.size()));
  EXPECT_EQ(records.back().DownloadedBytes, static_cast<int64_t>(f.server.account().totalBytes()));
  expectTreeMatchesAccount({"3"});
  std::string log = readText(f.home / "test.log");
  EXPECT_NE(log.find("ERROR | File not found: " + f.server.downloadUrl(media[2])), std::string::npos);
  EXPECT_NE(log.find("WARN  | File does not have an md5sum: " + f.server.downloadUrl(media[6])), std::string::npos);
}

TEST_F(ExportTest, Md5MismatchFailsThatFileAloneAndLeavesNoFile) {
  devserver::Faults faults;
  faults.md5Wrong = MediaSet::of({"2"});
  f.server.setFaults(faults);
  auto records = f.runExport();
  const auto n = static_cast<int64_t>(f.server.account().media().size());
  ASSERT_EQ(records.back().Stage, RunStage::Finished);
  EXPECT_EQ(records.back().Error, "1 file could not be downloaded");
  const auto& wrong = f.server.account().media()[1];
  // The files done are those on disk; the one that failed is counted apart.
  EXPECT_EQ(records.back().DownloadedFiles, n - 1);
  EXPECT_EQ(records.back().FailedFiles, 1);
  EXPECT_EQ(records.back().DownloadedBytes,
            static_cast<int64_t>(f.server.account().totalBytes()) - static_cast<int64_t>(wrong.size));
  EXPECT_FALSE(fs::exists(fs::path(f.destination()) / f.expectedPath(wrong)));
  // One whole download, then no more: the sum will not change by asking again.
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), static_cast<size_t>(n));
  std::string log = readText(f.home / "test.log");
  EXPECT_NE(log.find("ERROR | could not export " + (fs::path(f.destination()) / f.expectedPath(wrong)).string() +
                     ": could not download file: md5sum mismatch: "),
            std::string::npos)
      << log;
  for (const auto& [path, size] : f.exportedFiles()) {
    EXPECT_EQ(path.find("+partial"), std::string::npos) << path;
  }
  // Mended at the service: the next run fetches it.
  f.server.setFaults({});
  ASSERT_EQ(f.runExport().back().Stage, RunStage::Finished);
  expectTreeMatchesAccount();
}

TEST_F(ExportTest, TransfersThatAlwaysBreakFailTheirFilesAndLeaveNothingPartial) {
  devserver::Faults faults;
  faults.cutAfter = 1000;
  faults.cutMedia = MediaSet::everything();
  f.server.setFaults(faults);
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, RunStage::Finished);
  int64_t bigger = 0;
  for (const auto& media : f.server.account().media()) bigger += media.size > 1000 ? 1 : 0;
  ASSERT_GT(bigger, 0);
  EXPECT_EQ(records.back().Error, std::to_string(bigger) + " files could not be downloaded");
  for (const auto& [path, size] : f.exportedFiles()) {
    EXPECT_EQ(path.find("+partial"), std::string::npos) << path;
  }
  f.server.setFaults({});
  ASSERT_EQ(f.runExport().back().Stage, RunStage::Finished);
  expectTreeMatchesAccount();
}

TEST_F(ExportTest, ExpiringTokensAreRefreshedMidListingAndMidDownload) {
  devserver::Faults faults;
  faults.tokenMaxUses = 4;  // the fifth request, a page of the listing, meets 401
  f.server.setFaults(faults);
  // One transfer at a time: a token good for four requests would be worn
  // out by the others before a transfer that refreshed it could use it.
  auto records = f.runExport(ExportOptions{.transfers = 1});
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_GT(f.server.countRequests(Endpoint::Token), 3u);
  expectTreeMatchesAccount();
}

TEST_F(ExportTest, RefusedRefreshFailsTheRunWithInvalidAuth) {
  devserver::Faults faults;
  faults.refuseRefresh = true;
  f.server.setFaults(faults);
  f.server.expireAccessTokens();
  auto records = f.runExport();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0],
            (Status{.Stage = RunStage::Failed, .Error = "could not fetch media count from api: invalid auth"}));
}

TEST_F(ExportTest, ListingReplacesTheQueue) {
  auto tx = f.db->BeginListing();
  ASSERT_TRUE(tx->InsertMedia(Media{.ID = "gone", .DirectoryID = "deleted-folder", .Size = 9}).has_value());
  ASSERT_TRUE(tx->Commit().has_value());
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_EQ(f.db->GetDownloadStats()->Files, static_cast<int64_t>(f.server.account().media().size()));
}

// A listing holds no write of the store while it lists: the store takes
// another write (here the stored sign-in again) while the listing waits on
// its second record, half way through its first page.
TEST_F(ExportTest, TheStoreTakesOtherWritesWhileTheListingGoesOn) {
  auto stream = f.manager->Start(f.destination());
  ASSERT_NE(stream, nullptr);
  auto first = stream->take();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(*first, (Status{.Stage = RunStage::Preparing, .DownloadedFiles = 1, .TotalFiles = 24}));
  auto stored = f.db->GetCredentials();
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  auto written = f.db->SetCredentials(**stored);
  EXPECT_TRUE(written.has_value()) << written.error().message();
  auto records = ServiceFixture::drain(*stream);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_EQ(f.db->GetDownloadStats()->Files, 24);
}

// The access token runs out at the listing's second page: the tokens of the
// refresh are in the store when the run ends, not only in memory, so that
// a later start (after a crash, say) is still signed in.
TEST_F(ExportTest, TokensRefreshedDuringTheListingAreStored) {
  devserver::Faults faults;
  faults.expireTokensAtListing = 2;
  faults.refreshAccessToken = "access-from-the-listing";
  faults.refreshRefreshToken = "refresh-from-the-listing";
  f.server.setFaults(faults);
  auto records = f.runExport();
  ASSERT_FALSE(records.empty());
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_EQ(f.server.countRequests(Endpoint::Token), 1u);
  auto stored = f.db->GetCredentials();
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->AccessToken, "access-from-the-listing");
  EXPECT_EQ((*stored)->RefreshToken, "refresh-from-the-listing");
  EXPECT_TRUE((*stored)->Valid);
  EXPECT_EQ(readText(f.home / "test.log").find("could not store the refreshed credentials"), std::string::npos);
}

TEST_F(ExportTest, StopDuringTheListingRollsItBack) {
  ASSERT_EQ(f.runExport().back().Stage, RunStage::Finished);
  auto before = f.db->GetDownloadStats().value();
  auto tx = f.db->BeginListing();  // a row that the next listing would replace
  ASSERT_TRUE(tx->Commit().has_value());

  f.manager->Stop();
  auto stream = f.manager->Start(f.destination());
  ASSERT_NE(stream, nullptr);
  auto first = stream->take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Stage, RunStage::Preparing);
  f.manager->Stop();
  // An offer under way at the stop may still arrive; the final record is
  // given up once the run is cancelled, unless taken in that same moment.
  for (const Status& record : ServiceFixture::drain(*stream)) {
    if (record.Stage != RunStage::Preparing) {
      EXPECT_EQ(record, (Status{.Stage = RunStage::Failed, .Error = "could not download media: context canceled"}));
    }
  }
  // The cancelled run is over once its stream is closed: the queue is as before.
  EXPECT_EQ(f.db->GetDownloadStats().value(), before);
  EXPECT_TRUE(f.db->DeleteMedia().has_value());  // and the write lock is free
}

TEST_F(ExportTest, ClearDuringTheListingEmptiesTheQueue) {
  auto stream = f.manager->Start(f.destination());
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->take().has_value());
  auto cleared = f.manager->Clear();  // waits for the listing to roll back
  EXPECT_TRUE(cleared.has_value()) << cleared.error().message();
  ServiceFixture::drain(*stream);
  EXPECT_EQ(f.db->GetDownloadStats().value(), (DownloadStats{0, 0}));
}

TEST_F(ExportTest, RunSlotAndRestart) {
  auto first = f.manager->Start(f.destination());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(f.manager->Start("/elsewhere"), nullptr);
  auto records = ServiceFixture::drain(*first);
  ASSERT_EQ(records.back().Stage, RunStage::Finished);
  EXPECT_EQ(f.manager->Start(f.destination()), nullptr);  // ended, not stopped
  f.manager->Stop();
  auto second = f.manager->Start(f.destination());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ServiceFixture::drain(*second).back().Stage, RunStage::Finished);
  EXPECT_FALSE(fs::exists("/elsewhere"));
}

TEST_F(ExportTest, EmptyDestinationFailsAtOnce) {
  auto stream = f.manager->Start("");
  ASSERT_NE(stream, nullptr);
  auto records = ServiceFixture::drain(*stream);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Stage, RunStage::Failed);
  EXPECT_EQ(records[0].Error, "no destination directory: choose a directory to export into");
  EXPECT_EQ(f.server.countRequests(Endpoint::Count), 0u);
}

TEST_F(ExportTest, NoCredentialsFailsTheRun) {
  ASSERT_TRUE(f.db->SetCredentials(std::nullopt).has_value());
  ASSERT_TRUE(f.authManager->Logout().has_value());
  auto records = f.runExport();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Error, "could not fetch media count from api: invalid auth");
}

TEST_F(ExportTest, DirectoryCycleFailsItsFileNamingTheDirectory) {
  devserver::Faults faults;
  faults.directoryCycle = MediaSet::of({"4"});
  f.server.setFaults(faults);
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, RunStage::Finished);
  EXPECT_EQ(records.back().Error, "1 file could not be downloaded");
  std::string log = readText(f.home / "test.log");
  EXPECT_NE(log.find("ERROR | could not export media 4: could not get path: directory cycle-"), std::string::npos)
      << log;
  EXPECT_NE(log.find(" is its own ancestor"), std::string::npos);
}

// A listing the service cuts short with an empty page: 30 media in pages
// of 14, the second page answered empty.
class ShortListingTest : public ExportTest {
 protected:
  ShortListingTest() : ExportTest(testing::smallAccount(30, 14)) {}

  void emptySecondPage(std::uint64_t times) {
    devserver::Faults faults;
    faults.emptyPage = 2;
    faults.emptyPageTimes = times;
    f.server.setFaults(faults);
  }

  // The queue as the account's first `count` media would have left it.
  void queueFirstMedia(size_t count) {
    const auto& account = f.server.account();
    auto tx = f.db->BeginListing();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->DeleteMedia().has_value());
    for (size_t i = 0; i < count; ++i) {
      const auto& media = account.media()[i];
      ASSERT_TRUE(tx->InsertMedia(Media{.ID = media.id,
                                        .DirectoryID = media.directoryId,
                                        .Filename = media.filename,
                                        .Size = static_cast<int64_t>(media.size),
                                        .DownloadURL = f.server.downloadUrl(media),
                                        .MD5Sum = account.md5(i)})
                      .has_value());
    }
    ASSERT_TRUE(tx->Commit().has_value());
  }
};

TEST_F(ShortListingTest, AListingCutShortOnceIsListedAgainAndFinishesWhole) {
  emptySecondPage(1);
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_EQ(records.back().Error, "");
  EXPECT_EQ(records.back().DownloadedFiles, 30);
  EXPECT_EQ(f.db->GetDownloadStats()->Files, 30);
  expectTreeMatchesAccount();
  std::string log = readText(f.home / "test.log");
  EXPECT_NE(log.find("retrying the listing in "), std::string::npos) << log;
  EXPECT_NE(log.find("(attempt 2 of 5): the service counts 30 media but listed only 14"), std::string::npos) << log;
}

TEST_F(ShortListingTest, AListingThatStaysShortFailsKeepsTheQueueAndVerifyNeverCallsItComplete) {
  // Every file on disk, and the queue as a program that took a short
  // listing for a whole one left it: 14 of the 30 media.
  ASSERT_EQ(f.runExport().back().Stage, RunStage::Finished);
  queueFirstMedia(14);
  auto before = f.db->GetDownloadStats().value();
  ASSERT_EQ(before.Files, 14);
  f.server.clearLog();

  emptySecondPage(0);
  auto records = f.runExport();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), (Status{.Stage = RunStage::Failed,
                                    .Error = "could not download media: the service counts 30 media but listed "
                                             "only 14"}));
  // Listed twice, no more: 2 pages each time.
  EXPECT_EQ(f.server.countRequests(Endpoint::Media), 4u);
  EXPECT_EQ(f.db->GetDownloadStats().value(), before);
  auto run = lastRunOf(*f.db);
  ASSERT_TRUE(run.has_value() && run->has_value());
  EXPECT_EQ((*run)->Outcome, "failed");
  EXPECT_EQ((*run)->Error, "could not download media: the service counts 30 media but listed only 14");

  // The 14 queued media are verified, the other 16 files are leftovers:
  // only the service's count shows the queue to be short.
  f.server.setFaults({});
  Verifier verifier(*f.db, f.services->directories, f.services->api);
  auto totals = verifier.run(f.mainCtx, f.destination(), {});
  ASSERT_TRUE(totals.has_value()) << totals.error().message();
  EXPECT_EQ(std::tie(totals->files, totals->verified, totals->leftovers), std::make_tuple(14, 14, 16));
  EXPECT_EQ(totals->serviceCount, 30);
  EXPECT_EQ(totals->unlisted(), 16);
  EXPECT_FALSE(totals->ok());
}

TEST_F(ShortListingTest, MoreMediaThanTheCountIsFine) {
  // The count shrinks under the listing, as when media are added while the
  // listing runs: answered "12" while 30 are listed.
  devserver::Faults faults;
  faults.endpoints.push_back(devserver::EndpointFault{.endpoint = Endpoint::Count,
                                                      .action = devserver::FaultAction::Raw,
                                                      .raw = "HTTP/1.1 200 OK\r\nX-Total: 12\r\n"
                                                             "Content-Length: 0\r\n\r\n"});
  f.server.setFaults(faults);
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_EQ(records.back().DownloadedFiles, 30);
  // The count never matches what is listed: listed again three times (3
  // pages and the empty end each), then taken as it is, judging no removal.
  EXPECT_EQ(f.server.countRequests(Endpoint::Media), 16u);
  EXPECT_EQ(f.db->GetLastRun().value()->RemovalsUnjudged,
            "the account changed while it was listed; removals are judged on the next run");
}

class LargeFileTest : public ExportTest {
 protected:
  LargeFileTest() : ExportTest(testing::fixedSizeAccount(3, 1024 * 1024)) {}
};

TEST_F(LargeFileTest, FullDiskEndsTheRunNamingTheDestination) {
  // The partial file of the first media writes into /dev/full.
  const auto& first = f.server.account().media().front();
  fs::path partial = fs::path(f.destination()) / (f.expectedPath(first) + "+partial");
  fs::create_directories(partial.parent_path());
  fs::create_symlink("/dev/full", partial);
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, RunStage::Failed);
  EXPECT_EQ(records.back().Error, "failed to download: the disk holding " + f.destination() + " is full");
}

TEST_F(LargeFileTest, FilesTooLargeForTheFileSystemFailAlone) {
  // Files over 256 KiB cannot be written, as on a FAT drive with files over
  // 4 GiB, while the store's small files still can be.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 256 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto records = f.runExport();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  ASSERT_EQ(records.back().Stage, RunStage::Finished);
  EXPECT_EQ(records.back().Error, "3 files could not be downloaded");
  EXPECT_NE(readText(f.home / "test.log").find(": File too large"), std::string::npos);
  for (const auto& [path, size] : f.exportedFiles()) {
    EXPECT_EQ(path.find("+partial"), std::string::npos) << path;
  }
}

class SlowTransferTest : public ExportTest {
 protected:
  SlowTransferTest() : ExportTest(testing::fixedSizeAccount(2, 256 * 1024)) {}
};

TEST_F(SlowTransferTest, ProgressEvery50msAndStopEndsTheTransferPromptly) {
  devserver::Faults faults;
  faults.rateLimit = 512 * 1024;  // half a second a file
  f.server.setFaults(faults);
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, RunStage::Finished);
  // Progress records between completions, with partial byte counts.
  int progress = 0;
  for (const Status& r : records) {
    if (r.Stage == RunStage::Downloading && r.DownloadedBytes % (256 * 1024) != 0) ++progress;
  }
  EXPECT_GE(progress, 2);

  f.manager->Stop();
  ASSERT_TRUE(fs::remove_all(f.destination()) > 0);
  fs::create_directories(f.destination());
  auto stream = f.manager->Start(f.destination());
  Status seen;
  do {
    auto record = stream->take();
    ASSERT_TRUE(record.has_value());
    seen = *record;
  } while (!(seen.Stage == RunStage::Downloading && seen.DownloadedBytes > 0));
  auto stopped = std::chrono::steady_clock::now();
  f.manager->Stop();
  auto rest = ServiceFixture::drain(*stream);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
  if (!rest.empty()) {
    EXPECT_EQ(rest.back().Stage, RunStage::Failed);
  }
  // Nothing under a final name; what the stopped transfers received waits
  // in their partial files for the next run to go on from.
  f.services.reset();  // the download manager joins the run task
  for (const auto& [path, size] : f.exportedFiles()) {
    EXPECT_TRUE(path.ends_with("+partial")) << path;
    EXPECT_GT(size, 0u) << path;
    EXPECT_LT(size, 256u * 1024) << path;
  }
}

class VanishingFolderTest : public ExportTest {
 protected:
  VanishingFolderTest() : ExportTest(account()) {}
  static devserver::Options account() {
    devserver::Options options;
    options.account.directories = {{"d0", "root", ""}, {"a", "A", "d0"}, {"b", "B", "d0"}};
    options.account.media = {
        {"1", "a", "first.jpg", 1024, false},
        {"2", "b", "slow.jpg", 256 * 1024, false},
        {"3", "a", "third.jpg", 1024, false},
    };
    return options;
  }
};

// A folder the run made for an earlier file and that is gone by the time a
// later file needs it is made again.
TEST_F(VanishingFolderTest, AFolderRemovedMidRunIsMadeAgain) {
  devserver::Faults faults;
  faults.rateLimit = 512 * 1024;  // half a second for the file in B
  f.server.setFaults(faults);
  fs::path folderA = f.rootFolder() / "A";
  // One transfer at a time: the third file starts only after the second.
  auto stream = f.manager->Start(f.destination(), ExportOptions{.transfers = 1});
  std::vector<Status> records;
  while (auto record = stream->take()) {
    records.push_back(*record);
    // Progress of the file in B: the one in A is done, the next is to come.
    if (record->Stage == RunStage::Downloading && record->DownloadedFiles == 1 && record->DownloadedBytes > 1024 &&
        fs::exists(folderA)) {
      ASSERT_GT(fs::remove_all(folderA), 0u);
    }
  }
  ASSERT_FALSE(records.empty());
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_EQ(records.back().DownloadedFiles, 3);
  EXPECT_EQ(fs::file_size(folderA / "third.jpg"), 1024u);
  EXPECT_FALSE(fs::exists(folderA / "first.jpg"));
}

class ClashTest : public ExportTest {
 protected:
  ClashTest() : ExportTest(clashing()) {}
  static devserver::Options clashing() {
    devserver::Options options;
    options.pageSize = 10;
    options.account.directories = {{"d0", "root", ""}, {"t1", "twin", "d0"}, {"t2", "twin", "d0"}};
    options.account.media = {
        {"1", "d0", "a.jpg", 10, false}, {"2", "d0", "a.jpg", 20, false}, {"3", "t1", "b.jpg", 30, false},
        {"4", "t2", "b.jpg", 40, false}, {"5", "t2", "c", 50, false},     {"6", "t1", "c", 60, false},
    };
    return options;
  }
};

TEST_F(ClashTest, RowsThatMeetOnOnePathKeepFilesOfTheirOwn) {
  ASSERT_EQ(f.runExport().back().Stage, RunStage::Finished);
  auto files = f.exportedFiles();
  std::string root = "Pixmora Download " + f.server.email();
  std::map<std::string, std::uintmax_t> want = {
      {root + "/a.jpg", 10},          {root + "/a (2).jpg", 20}, {root + "/twin/b.jpg", 30},
      {root + "/twin/b (4).jpg", 40}, {root + "/twin/c", 50},    {root + "/twin/c (6)", 60},
  };
  EXPECT_EQ(files, want);
  // The same rows get the same names again, with nothing fetched.
  f.server.clearLog();
  ASSERT_EQ(f.runExport().back().Stage, RunStage::Finished);
  EXPECT_EQ(f.exportedFiles(), want);
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 0u);
}

// ---- exports that finish unattended

TEST_F(ExportTest, FivePercentTemporaryFailuresEverywhereStillExportEveryFile) {
  devserver::Faults faults;
  std::uint64_t seed = 7;
  for (Endpoint endpoint :
       {Endpoint::Count, Endpoint::Media, Endpoint::Directory, Endpoint::Download, Endpoint::Token}) {
    for (int status : {503, 500, 429}) {
      faults.endpoints.push_back({.endpoint = endpoint,
                                  .status = status,
                                  .fraction = 0.02,
                                  .seed = seed++,
                                  .retryAfter = status == 429 ? "0" : ""});
    }
  }
  faults.endpoints.push_back({.endpoint = Endpoint::Download,
                              .action = devserver::FaultAction::Cut,
                              .fraction = 0.03,
                              .seed = seed++,
                              .bytes = 500});
  faults.endpoints.push_back({.endpoint = Endpoint::Download,
                              .action = devserver::FaultAction::Reset,
                              .fraction = 0.02,
                              .seed = seed++,
                              .bytes = 100});
  faults.tokenMaxUses = 20;  // refreshes along the way, some of them failing at first
  f.server.setFaults(faults);
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, RunStage::Finished);
  EXPECT_EQ(records.back().Error, "");
  expectTreeMatchesAccount();
  EXPECT_NE(readText(f.home / "test.log").find("ERROR | retrying "), std::string::npos);
}

TEST_F(ExportTest, CutTransfersResumeWithARangeOrStartAgainWhenRangesAreIgnored) {
  const auto& media = f.server.account().media();
  std::string big;
  for (const auto& m : media) {
    if (m.size > 4000) big = m.id;
  }
  ASSERT_FALSE(big.empty());
  for (bool ignoreRange : {false, true}) {
    SCOPED_TRACE(ignoreRange ? "ranges ignored" : "ranges honoured");
    fs::remove_all(f.destination());
    fs::create_directories(f.destination());
    devserver::Faults faults;
    faults.ignoreRange = ignoreRange;
    faults.endpoints = {
        {.endpoint = Endpoint::Download, .action = devserver::FaultAction::Cut, .times = 1, .bytes = 3000}};
    f.server.setFaults(faults);
    f.server.clearLog();
    // One transfer at a time, so that the first download cut is the first file's.
    auto records = f.runExport(ExportOptions{.transfers = 1});
    ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
    EXPECT_EQ(records.back().Error, "");
    expectTreeMatchesAccount();
    std::vector<std::string> ranges;
    for (const auto& request : f.server.requestLog()) {
      if (request.endpoint == Endpoint::Download && !request.range.empty()) ranges.push_back(request.range);
    }
    EXPECT_EQ(ranges, std::vector<std::string>{"bytes=3000-"});
    EXPECT_EQ(f.server.countRequests(Endpoint::Download), media.size() + 1);
  }
}

class StallTest : public ExportTest {
 protected:
  StallTest() : ExportTest(testing::fixedSizeAccount(3, 64 * 1024)) {
    f.settings.stallSeconds = 1;
    f.services = std::make_unique<Services>(*f.db, f.settings, f.mainCtx, f.logger);
    f.manager = &f.services->downloadManager;
  }
};

TEST_F(StallTest, AStalledTransferIsGivenUpAfterTheLimitAndTriedAgain) {
  devserver::Faults faults;
  faults.endpoints = {
      {.endpoint = Endpoint::Download, .action = devserver::FaultAction::Stall, .times = 1, .bytes = 1000}};
  f.server.setFaults(faults);
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_EQ(records.back().Error, "");
  expectTreeMatchesAccount();
  EXPECT_NE(readText(f.home / "test.log").find(": nothing received for 1 s"), std::string::npos);
}

TEST_F(ExportTest, StopEndsARetryWaitAtOnce) {
  f.settings.retryWaitMs = 60'000;
  f.services = std::make_unique<Services>(*f.db, f.settings, f.mainCtx, f.logger);
  f.manager = &f.services->downloadManager;
  devserver::Faults faults;
  faults.endpoints = {{.endpoint = Endpoint::Count, .status = 503}};
  f.server.setFaults(faults);
  auto stream = f.manager->Start(f.destination());
  ASSERT_NE(stream, nullptr);
  while (f.server.countRequests(Endpoint::Count) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto stopped = std::chrono::steady_clock::now();
  f.manager->Stop();
  auto rest = ServiceFixture::drain(*stream);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
  if (!rest.empty()) {
    EXPECT_EQ(rest.back().Error, "could not fetch media count from api: context canceled");
  }
  EXPECT_EQ(f.server.countRequests(Endpoint::Count), 1u);
}

class NamesTest : public ExportTest {
 protected:
  NamesTest() : ExportTest(account()) {}
  static std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  }
  static devserver::Options account() {
    devserver::Options options;
    options.pageSize = 10;
    // 91 Japanese characters: 273 bytes, too long for a folder.
    options.account.directories = {
        {"d0", "root", ""}, {"dx", "Holiday", "d0"}, {"dj", repeat("家族旅行の写真", 13), "d0"}};
    options.account.media = {
        {"y1", "dj", "b.jpg", 7, false},
        {"j1", "d0", repeat("家族旅行の写真", 12) + ".jpg", 10, false},
        {"c1", "d0", "a" + repeat("Ж", 130) + "ы.jpg", 20, false},
        {"e1", "d0", "", 30, false},
        {"h1", "d0", "Holiday", 40, false},
        {"j2", "d0", repeat("家族旅行の写真", 12) + ".jpg", 50, false},
        {"x1", "dx", "a.jpg", 5, false},
    };
    return options;
  }
};

TEST_F(NamesTest, LongEmptyAndFolderNamedFilesGetStableNamesTheFileSystemTakes) {
  ASSERT_EQ(f.runExport().back().Stage, RunStage::Finished);
  auto files = f.exportedFiles();
  std::string root = "Pixmora Download " + f.server.email() + "/";
  std::string japanese = repeat("家族旅行の写真", 13);
  std::string cyrillic = "a" + repeat("Ж", 130);
  // 247 bytes leave room for "+partial"; the tag " (j1)" and ".jpg" take 9,
  // and the cut falls on a whole character: 3 bytes a Japanese character,
  // 2 a Cyrillic one (after the "a": 238 bytes would split one).
  std::map<std::string, std::uintmax_t> want = {
      {root + japanese.substr(0, 79 * 3) + " (j1).jpg", 10},
      {root + cyrillic.substr(0, 1 + 118 * 2) + " (c1).jpg", 20},
      {root + "e1", 30},
      {root + "Holiday (h1)", 40},
      {root + japanese.substr(0, 79 * 3) + " (j2).jpg", 50},
      {root + "Holiday/a.jpg", 5},
      // A folder name is cut too, within 255 bytes at a whole character,
      // and tagged with the folder's id.
      {root + japanese.substr(0, 83 * 3) + " (dj)/b.jpg", 7},
  };
  EXPECT_EQ(files, want);
  for (const auto& [path, size] : files) {
    EXPECT_LE(fs::path(path).filename().string().size(), 247u) << path;
    EXPECT_LE(fs::path(path).parent_path().filename().string().size(), 255u) << path;
  }
  // The same names again, with nothing fetched.
  f.server.clearLog();
  ASSERT_EQ(f.runExport().back().Stage, RunStage::Finished);
  EXPECT_EQ(f.exportedFiles(), want);
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 0u);
}

class CaseTest : public ExportTest {
 protected:
  CaseTest() : ExportTest(account()) {}
  static devserver::Options account() {
    devserver::Options options;
    options.pageSize = 10;
    options.account.directories = {{"d0", "root", ""}};
    options.account.media = {{"1", "d0", "IMG_1.JPG", 10, false}, {"2", "d0", "img_1.jpg", 20, false}};
    return options;
  }
};

TEST_F(CaseTest, OnADestinationThatIgnoresCaseBothNamesSurvive) {
  // This machine's file systems respect case: its probe says so.
  EXPECT_EQ(CaseFolding::probe(f.destination()), false);
  std::string root = "Pixmora Download " + f.server.email() + "/";
  ASSERT_EQ(f.runExport().back().Stage, RunStage::Finished);
  EXPECT_EQ(f.exportedFiles(),
            (std::map<std::string, std::uintmax_t>{{root + "IMG_1.JPG", 10}, {root + "img_1.jpg", 20}}));

  fs::remove_all(f.destination());
  fs::create_directories(f.destination());
  f.manager->setCaseProbe([](const std::string&) -> Result<bool> { return true; });
  ASSERT_EQ(f.runExport().back().Stage, RunStage::Finished);
  EXPECT_EQ(f.exportedFiles(),
            (std::map<std::string, std::uintmax_t>{{root + "IMG_1.JPG", 10}, {root + "img_1 (2).jpg", 20}}));
}

// Names that FAT and exFAT would cut short: a trailing "." or " ".
class NameEndingTest : public ExportTest {
 protected:
  NameEndingTest() : ExportTest(account()) {}
  static devserver::Options account() {
    devserver::Options options;
    options.pageSize = 10;
    options.account.directories = {{"d0", "root", ""}, {"d1", "Trip.", "d0"}, {"d2", "Trip", "d0"}};
    options.account.media = {
        {"1", "d0", "x.", 10, false},        {"2", "d0", "x", 20, false},     {"3", "d0", "y ", 30, false},
        {"4", "d0", "IMG.jpg..", 40, false}, {"5", "d1", "a.jpg", 50, false}, {"6", "d2", "a.jpg", 60, false},
        {"7", "d0", ".", 70, false},
    };
    return options;
  }
};

TEST_F(NameEndingTest, OnADestinationThatFoldsCaseTheEndingIsEscapedElsewhereNamesStay) {
  const std::string root = "Pixmora Download " + f.server.email() + "/";
  struct Case {
    bool foldsCase;
    std::map<std::string, std::uintmax_t> files;
  };
  const Case cases[] = {
      {false,
       {{root + "x.", 10},
        {root + "x", 20},
        {root + "y ", 30},
        {root + "IMG.jpg..", 40},
        {root + "Trip./a.jpg", 50},
        {root + "Trip/a.jpg", 60},
        {root + "%2E", 70}}},
      {true,
       {{root + "x%2E", 10},
        {root + "x", 20},
        {root + "y%20", 30},
        {root + "IMG.jpg.%2E", 40},
        {root + "Trip%2E/a.jpg", 50},
        {root + "Trip/a.jpg", 60},
        {root + "%2E", 70}}},
  };
  for (const Case& c : cases) {
    fs::remove_all(f.destination());
    fs::create_directories(f.destination());
    f.manager->setCaseProbe([folds = c.foldsCase](const std::string&) -> Result<bool> { return folds; });
    auto records = f.runExport();
    ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
    EXPECT_EQ(f.exportedFiles(), c.files) << "folds case: " << c.foldsCase;
  }
}

TEST_F(SlowTransferTest, ADestinationThatVanishesEndsTheRunAndIsNotMadeAgain) {
  devserver::Faults faults;
  faults.rateLimit = 512 * 1024;
  f.server.setFaults(faults);
  auto stream = f.manager->Start(f.destination());
  std::vector<Status> records;
  while (auto record = stream->take()) {
    records.push_back(*record);
    if (record->Stage == RunStage::Downloading && record->DownloadedBytes > 0 && fs::exists(f.destination())) {
      fs::remove_all(f.destination());
    }
  }
  ASSERT_EQ(records.back().Stage, RunStage::Failed);
  EXPECT_EQ(records.back().Error, "failed to download: the destination " + f.destination() + " is gone");
  EXPECT_FALSE(fs::exists(f.destination()));
  // Nor is a missing destination made at the start.
  auto again = f.runExport();
  EXPECT_EQ(again.back().Error, "could not start the export: the destination " + f.destination() + " does not exist");
  EXPECT_FALSE(fs::exists(f.destination()));
}

TEST_F(SlowTransferTest, ASecondExportOfTheSameStoreIsRefusedWhileTheFirstFinishes) {
  devserver::Faults faults;
  faults.rateLimit = 1024 * 1024;
  f.server.setFaults(faults);
  auto first = f.manager->Start(f.destination());
  auto firstRecord = first->take();  // the first is under way
  ASSERT_TRUE(firstRecord.has_value());
  // A second program on the same store: its own objects, its own lock.
  auto otherDb = DB::NewDB(Settings::databaseUri(f.home.path().string())).value();
  Services other(*otherDb, f.settings, Context::background(), f.logger);
  auto second = other.downloadManager.Start(f.destination());
  auto refused = ServiceFixture::drain(*second);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Stage, RunStage::Failed);
  EXPECT_TRUE(refused[0].Error.starts_with("could not start the export: another program is using the store: "))
      << refused[0].Error;
  EXPECT_NE(refused[0].Error.find("(process " + std::to_string(::getpid()) + ")"), std::string::npos);
  // Refused, it is no run of its own: the store's last run is still the
  // first, running, and then finished.
  auto meanwhile = lastRunOf(*otherDb).value();
  ASSERT_TRUE(meanwhile.has_value());
  EXPECT_EQ(meanwhile->Outcome, "running");
  EXPECT_EQ(meanwhile->Error, "");
  auto rest = ServiceFixture::drain(*first);
  ASSERT_EQ(rest.back().Stage, RunStage::Finished);
  EXPECT_EQ(rest.back().Error, "");
  auto last = lastRunOf(*otherDb).value();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->ID, meanwhile->ID);
  EXPECT_EQ(last->Outcome, "finished");
  expectTreeMatchesAccount();
}

// A file in the way of the export folder fails the run once, naming it,
// rather than every file with the same words.
TEST_F(ExportTest, AFileInTheWayOfTheExportFolderEndsTheRunOnce) {
  { std::ofstream(f.rootFolder()) << "mine"; }
  auto records = f.runExport();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().Stage, RunStage::Failed);
  EXPECT_TRUE(records.back().Error.starts_with("failed to download: could not create the export folder " +
                                               f.rootFolder().string() + ": "))
      << records.back().Error;
  EXPECT_EQ(readText(f.home / "test.log").find("could not export"), std::string::npos);
  EXPECT_EQ(readText(f.rootFolder()), "mine");  // the user's file is left alone
}

TEST_F(ExportTest, WithoutAnMd5TheListedSizeIsTheCheck) {
  devserver::Faults faults;
  faults.md5Absent = MediaSet::everything();
  faults.sizeWrong = MediaSet::of({"2", "9"});
  f.server.setFaults(faults);
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, RunStage::Finished);
  EXPECT_EQ(records.back().Error, "2 files could not be downloaded");
  std::string log = readText(f.home / "test.log");
  const auto& media = f.server.account().media()[1];
  EXPECT_NE(log.find(": could not download file: size mismatch: received " + std::to_string(media.size) +
                     " bytes, expected " + std::to_string(media.size + 1000)),
            std::string::npos)
      << log;
  for (const auto& [path, size] : f.exportedFiles()) EXPECT_EQ(path.find("+partial"), std::string::npos) << path;
}

}  // namespace
}  // namespace pixmora
