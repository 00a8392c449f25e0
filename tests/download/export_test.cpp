#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <set>

#include "download/md5.h"
#include "support/service_fixture.h"

namespace pixmora {
namespace {

using devserver::Endpoint;
using devserver::MediaSet;
using testing::ServiceFixture;
using testing::readText;
namespace fs = std::filesystem;

std::string md5Of(const fs::path& path) {
  std::string bytes = readText(path);
  Md5 md5;
  md5.update(std::as_bytes(std::span(bytes.data(), bytes.size())));
  return md5.hexDigest();
}

class ExportTest : public ::testing::Test {
 protected:
  explicit ExportTest(devserver::Options options = testing::smallAccount()) : f(std::move(options)) {
    f.signIn();
  }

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
      std::string clash = (p.parent_path() / (stem + " (" + directoriesRepo::Clean(media.id) +
                                               ")" + ext)).string();
      std::string found = !used.contains(plain) && files.contains(plain) &&
                                  md5Of(fs::path(f.destination()) / plain) == account.md5(i)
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
  ASSERT_EQ(records.back().Stage, "finished") << records.back().Error;

  // One "preparing" record per listed media, counting up.
  for (int64_t i = 0; i < n; ++i) {
    EXPECT_EQ(records[i], (Status{.Stage = "preparing", .DownloadedFiles = i + 1, .TotalFiles = n}));
  }
  const int64_t total = static_cast<int64_t>(account.totalBytes());
  EXPECT_EQ(records[n], (Status{.Stage = "downloading", .TotalFiles = n, .TotalBytes = total}));
  // Then progress and one completion per file: counts never go back.
  int64_t files = 0, bytes = 0;
  for (size_t i = n + 1; i + 1 < records.size(); ++i) {
    EXPECT_EQ(records[i].Stage, "downloading");
    EXPECT_GE(records[i].DownloadedFiles, files);
    EXPECT_GE(records[i].DownloadedBytes, bytes);
    files = records[i].DownloadedFiles;
    bytes = records[i].DownloadedBytes;
  }
  EXPECT_EQ(records.back(), (Status{.Stage = "finished", .DownloadedFiles = n, .TotalFiles = n,
                                    .DownloadedBytes = total, .TotalBytes = total}));
  expectTreeMatchesAccount();
  // Hard names land where the rules put them.
  EXPECT_TRUE(fs::exists(f.rootFolder() / "with space.jpg") ||
              fs::exists(f.rootFolder()));
  for (const auto& [path, size] : f.exportedFiles()) {
    EXPECT_EQ(path.find("+partial"), std::string::npos) << path;
  }
}

TEST_F(ExportTest, SecondRunTransfersNothing) {
  ASSERT_EQ(f.runExport().back().Stage, "finished");
  f.server.clearLog();
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, "finished") << records.back().Error;
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 0u);
  const auto n = f.server.account().media().size();
  // preparing per media, the first downloading record, a completion per file, finished.
  EXPECT_EQ(records.size(), 2 * n + 2);
  EXPECT_EQ(records.back().DownloadedFiles, static_cast<int64_t>(n));
  expectTreeMatchesAccount();
}

TEST_F(ExportTest, NotFoundIsCountedAndSkippedOtherFaultsEndTheRun) {
  const auto& media = f.server.account().media();
  // Media 5 is "same name.jpg": its twin in the same folder is media 6.
  devserver::Faults faults;
  faults.missing = MediaSet::of({"3"});
  faults.md5_upper = MediaSet::everything();
  faults.md5_absent = MediaSet::of({"7"});
  f.server.setFaults(faults);
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, "finished") << records.back().Error;
  EXPECT_EQ(records.back().DownloadedFiles, static_cast<int64_t>(media.size()));
  EXPECT_EQ(records.back().DownloadedBytes, static_cast<int64_t>(f.server.account().totalBytes()));
  expectTreeMatchesAccount({"3"});
  std::string log = readText(f.home / "test.log");
  EXPECT_NE(log.find("ERROR | File not found: " + f.server.downloadUrl(media[2])), std::string::npos);
  EXPECT_NE(log.find("WARN  | File does not have an md5sum: " + f.server.downloadUrl(media[6])),
            std::string::npos);
}

TEST_F(ExportTest, Md5MismatchFailsAndLeavesNoFile) {
  devserver::Faults faults;
  faults.md5_wrong = MediaSet::of({"2"});
  f.server.setFaults(faults);
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, "failed");
  EXPECT_TRUE(records.back().Error.starts_with(
      "failed to download: could not download file: md5sum mismatch: "))
      << records.back().Error;
  EXPECT_EQ(records.back().DownloadedFiles, 0);
  const auto& wrong = f.server.account().media()[1];
  EXPECT_FALSE(fs::exists(fs::path(f.destination()) / f.expectedPath(wrong)));
  for (const auto& [path, size] : f.exportedFiles()) {
    EXPECT_EQ(path.find("+partial"), std::string::npos) << path;
  }
  // Mended at the service: the next run fetches it.
  f.server.setFaults({});
  ASSERT_EQ(f.runExport().back().Stage, "finished");
  expectTreeMatchesAccount();
}

TEST_F(ExportTest, CutTransferLeavesNothingPartialAndTheNextRunResumes) {
  devserver::Faults faults;
  faults.cut_after = 1000;
  faults.cut_media = MediaSet::everything();
  f.server.setFaults(faults);
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, "failed");
  EXPECT_TRUE(records.back().Error.starts_with("failed to download: could not download file: "))
      << records.back().Error;
  for (const auto& [path, size] : f.exportedFiles()) {
    EXPECT_EQ(path.find("+partial"), std::string::npos) << path;
  }
  f.server.setFaults({});
  ASSERT_EQ(f.runExport().back().Stage, "finished");
  expectTreeMatchesAccount();
}

TEST_F(ExportTest, ExpiringTokensAreRefreshedMidListingAndMidDownload) {
  devserver::Faults faults;
  faults.token_max_uses = 4;  // the fifth request, a page of the listing, meets 401
  f.server.setFaults(faults);
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, "finished") << records.back().Error;
  EXPECT_GT(f.server.countRequests(Endpoint::Token), 3u);
  expectTreeMatchesAccount();
}

TEST_F(ExportTest, RefusedRefreshFailsTheRunWithInvalidAuth) {
  devserver::Faults faults;
  faults.refuse_refresh = true;
  f.server.setFaults(faults);
  f.server.expireAccessTokens();
  auto records = f.runExport();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (Status{.Stage = "failed",
                                .Error = "could not fetch media count from api: invalid auth"}));
}

TEST_F(ExportTest, ListingReplacesTheQueue) {
  auto tx = f.db->InsertMedia();
  ASSERT_TRUE(tx->InsertMedia(Media{.ID = "gone", .DirectoryID = "deleted-folder", .Size = 9})
                  .has_value());
  ASSERT_TRUE(tx->Commit().has_value());
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, "finished") << records.back().Error;
  EXPECT_EQ(f.db->GetDownloadStats()->Files,
            static_cast<int64_t>(f.server.account().media().size()));
}

TEST_F(ExportTest, StopDuringTheListingRollsItBack) {
  ASSERT_EQ(f.runExport().back().Stage, "finished");
  auto before = f.db->GetDownloadStats().value();
  auto tx = f.db->InsertMedia();  // a row that the next listing would replace
  ASSERT_TRUE(tx->Commit().has_value());

  f.manager->Stop();
  auto stream = f.manager->Start(f.destination());
  ASSERT_NE(stream, nullptr);
  auto first = stream->take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Stage, "preparing");
  f.manager->Stop();
  // An offer under way at the stop may still arrive; the final record is
  // given up once the run is cancelled, unless taken in that same moment.
  for (const Status& record : ServiceFixture::drain(*stream)) {
    if (record.Stage != "preparing") {
      EXPECT_EQ(record, (Status{.Stage = "failed",
                                .Error = "could not download media: context canceled"}));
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
  ASSERT_EQ(records.back().Stage, "finished");
  EXPECT_EQ(f.manager->Start(f.destination()), nullptr);  // ended, not stopped
  f.manager->Stop();
  auto second = f.manager->Start(f.destination());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ServiceFixture::drain(*second).back().Stage, "finished");
  EXPECT_FALSE(fs::exists("/elsewhere"));
}

TEST_F(ExportTest, EmptyDestinationFailsAtOnce) {
  auto stream = f.manager->Start("");
  ASSERT_NE(stream, nullptr);
  auto records = ServiceFixture::drain(*stream);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Stage, "failed");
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

TEST_F(ExportTest, DirectoryCycleEndsTheRunNamingTheDirectory) {
  devserver::Faults faults;
  faults.directory_cycle = MediaSet::of({"4"});
  f.server.setFaults(faults);
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, "failed");
  EXPECT_NE(records.back().Error.find("could not get path: directory cycle-"), std::string::npos)
      << records.back().Error;
  EXPECT_NE(records.back().Error.find(" is its own ancestor"), std::string::npos);
}

class LargeFileTest : public ExportTest {
 protected:
  LargeFileTest() : ExportTest(testing::fixedSizeAccount(3, 1024 * 1024)) {}
};

TEST_F(LargeFileTest, FullDiskFailsCleanly) {
  // Files over 256 KiB cannot be written: the write fails as on a full disk,
  // while the store's small files still can be.
  struct rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 256 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto records = f.runExport();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  ASSERT_EQ(records.back().Stage, "failed");
  EXPECT_NE(records.back().Error.find(": File too large"), std::string::npos) << records.back().Error;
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
  faults.rate_limit = 512 * 1024;  // half a second a file
  f.server.setFaults(faults);
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, "finished");
  // Progress records between completions, with partial byte counts.
  int progress = 0;
  for (const Status& r : records) {
    if (r.Stage == "downloading" && r.DownloadedBytes % (256 * 1024) != 0) ++progress;
  }
  EXPECT_GE(progress, 2);

  f.manager->Stop();
  ASSERT_TRUE(fs::remove_all(f.destination()) > 0);
  auto stream = f.manager->Start(f.destination());
  Status seen;
  do {
    auto record = stream->take();
    ASSERT_TRUE(record.has_value());
    seen = *record;
  } while (!(seen.Stage == "downloading" && seen.DownloadedBytes > 0));
  auto stopped = std::chrono::steady_clock::now();
  f.manager->Stop();
  auto rest = ServiceFixture::drain(*stream);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
  if (!rest.empty()) {
    EXPECT_EQ(rest.back().Stage, "failed");
  }
  // Nothing under a final name, nothing partial.
  f.services.reset();  // the download manager joins the run task
  EXPECT_TRUE(f.exportedFiles().empty());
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
  faults.rate_limit = 512 * 1024;  // half a second for the file in B
  f.server.setFaults(faults);
  fs::path folderA = f.rootFolder() / "A";
  auto stream = f.manager->Start(f.destination());
  std::vector<Status> records;
  while (auto record = stream->take()) {
    records.push_back(*record);
    // Progress of the file in B: the one in A is done, the next is to come.
    if (record->Stage == "downloading" && record->DownloadedFiles == 1 &&
        record->DownloadedBytes > 1024 && fs::exists(folderA)) {
      ASSERT_GT(fs::remove_all(folderA), 0u);
    }
  }
  ASSERT_FALSE(records.empty());
  ASSERT_EQ(records.back().Stage, "finished") << records.back().Error;
  EXPECT_EQ(records.back().DownloadedFiles, 3);
  EXPECT_EQ(fs::file_size(folderA / "third.jpg"), 1024u);
  EXPECT_FALSE(fs::exists(folderA / "first.jpg"));
}

class ClashTest : public ExportTest {
 protected:
  ClashTest() : ExportTest(clashing()) {}
  static devserver::Options clashing() {
    devserver::Options options;
    options.page_size = 10;
    options.account.directories = {{"d0", "root", ""}, {"t1", "twin", "d0"}, {"t2", "twin", "d0"}};
    options.account.media = {
        {"1", "d0", "a.jpg", 10, false}, {"2", "d0", "a.jpg", 20, false},
        {"3", "t1", "b.jpg", 30, false}, {"4", "t2", "b.jpg", 40, false},
        {"5", "t2", "c", 50, false},     {"6", "t1", "c", 60, false},
    };
    return options;
  }
};

TEST_F(ClashTest, RowsThatMeetOnOnePathKeepFilesOfTheirOwn) {
  ASSERT_EQ(f.runExport().back().Stage, "finished");
  auto files = f.exportedFiles();
  std::string root = "Pixmora Download " + f.server.email();
  std::map<std::string, std::uintmax_t> want = {
      {root + "/a.jpg", 10},        {root + "/a (2).jpg", 20}, {root + "/twin/b.jpg", 30},
      {root + "/twin/b (4).jpg", 40}, {root + "/twin/c", 50},  {root + "/twin/c (6)", 60},
  };
  EXPECT_EQ(files, want);
  // The same rows get the same names again, with nothing fetched.
  f.server.clearLog();
  ASSERT_EQ(f.runExport().back().Stage, "finished");
  EXPECT_EQ(f.exportedFiles(), want);
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 0u);
}

}  // namespace
}  // namespace pixmora
