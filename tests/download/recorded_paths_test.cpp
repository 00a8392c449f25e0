// Names given once stay: the store records the path each media's file was
// given, a media listed later never takes (nor counts as its own) another's
// file, and stores from before paths were recorded keep their exports.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "download/verifier.h"
#include "support/earlier_store.h"
#include "support/service_fixture.h"

namespace pixmora {
namespace {

using devserver::Endpoint;
using devserver::MediaSet;
using testing::md5Of;
using testing::ServiceFixture;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::uint64_t kSize = 4096;

devserver::Media photo(std::string id, std::string name = "IMG_0001.DNG", std::string directory = "cam") {
  return devserver::Media{
      .id = std::move(id), .directoryId = std::move(directory), .filename = std::move(name), .size = kSize};
}

// "Camera" below the top directory; every media of `kSize` bytes, each of
// other bytes (they are drawn from its place in the account).
devserver::Options cameraAccount(std::vector<devserver::Media> media) {
  devserver::Options options;
  options.account.directories = {{.id = "root", .name = "root", .parentId = ""},
                                 {.id = "cam", .name = "Camera", .parentId = "root"}};
  options.account.media = std::move(media);
  options.pageSize = 10;
  return options;
}

class RecordedPathsTest : public ::testing::Test {
 protected:
  explicit RecordedPathsTest(devserver::Options options,
                             const std::function<void(const TempDir& home)>& beforeStore = {})
      : f(std::move(options), beforeStore) {
    f.signIn();
  }

  // The path below the destination where the export puts a file of the root
  // folder: "Pixmora Download EMAIL/relative".
  std::string below(const std::string& relative) const {
    return fs::relative(f.rootFolder() / relative, f.destination()).string();
  }

  std::string md5OfMedia(const std::string& id) const {
    return f.server.account().md5(*f.server.account().findMedia(id));
  }

  // Runs an export with the media `unlisted` not at the service yet.
  void exportWithout(std::set<std::string> unlisted, ExportOptions options = {}) {
    devserver::Faults faults;
    faults.unlisted = MediaSet{.all = false, .ids = std::move(unlisted)};
    f.server.setFaults(faults);
    f.server.clearLog();
    auto records = f.runExport(options);
    ASSERT_FALSE(records.empty());
    ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
    EXPECT_EQ(records.back().Error, "");
  }

  // Every file below the destination holds the media named here, whole.
  void expectFiles(const std::map<std::string, std::string>& mediaByPath) {
    std::map<std::string, std::uintmax_t> want;
    for (const auto& [path, id] : mediaByPath) want[below(path)] = kSize;
    ASSERT_EQ(f.exportedFiles(), want);
    for (const auto& [path, id] : mediaByPath) {
      EXPECT_EQ(md5Of(f.rootFolder() / path), md5OfMedia(id)) << path << " should hold media " << id;
    }
  }

  std::string recordedPath(const std::string& id) {
    auto recorded = f.db->GetMediaPath(id);
    EXPECT_TRUE(recorded.has_value());
    return recorded && *recorded ? (*recorded)->Path : "(none)";
  }

  // A verification of the export: its totals, and each media's path.
  std::pair<VerifyTotals, std::map<std::string, std::string>> verify() {
    std::map<std::string, std::string> paths;
    Verifier verifier(*f.db, f.services->directories, f.services->api);
    auto totals = verifier.run(f.mainCtx, f.destination(), {.finding = [&](const VerifyFinding& finding) {
                                 EXPECT_EQ(finding.kind, VerifyFinding::Kind::Verified) << finding.path;
                                 paths[finding.mediaID] = finding.path;
                               }});
    EXPECT_TRUE(totals.has_value()) << totals.error().message();
    return {totals.value_or(VerifyTotals{}), paths};
  }

  ServiceFixture f;
};

class NewcomerTest : public RecordedPathsTest {
 protected:
  NewcomerTest() : RecordedPathsTest(cameraAccount({photo("100"), photo("200")})) {}
};

TEST_F(NewcomerTest, AMediaListedLaterNeverTakesTheFileOfAnotherOfTheSameNameAndSize) {
  exportWithout({"100"});
  expectFiles({{"Camera/IMG_0001.DNG", "200"}});

  // Media 100 comes first in id order, with the same name and size as 200
  // but other bytes: the file there is 200's, and stays so.
  exportWithout({});
  expectFiles({{"Camera/IMG_0001.DNG", "200"}, {"Camera/IMG_0001 (100).DNG", "100"}});
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 1u);
  auto run = f.db->GetLastRun().value().value();
  EXPECT_EQ(run.ExportedFiles, 1);
  EXPECT_EQ(run.PresentFiles, 1);
  EXPECT_EQ(run.VerifiedFiles, 2);
  EXPECT_EQ(run.UnverifiableFiles, 0);
  EXPECT_EQ(recordedPath("200"), below("Camera/IMG_0001.DNG"));
  EXPECT_EQ(recordedPath("100"), below("Camera/IMG_0001 (100).DNG"));
  EXPECT_EQ(f.db->GetMediaPath("200").value()->PreviousPath, "");

  auto [totals, paths] = verify();
  EXPECT_TRUE(totals.ok());
  EXPECT_EQ(totals.verified, 2);
  EXPECT_EQ(totals.leftovers, 0);
  EXPECT_EQ(paths,
            (std::map<std::string, std::string>{{"100", "Camera/IMG_0001 (100).DNG"}, {"200", "Camera/IMG_0001.DNG"}}));

  // Checking every sum finds each file where its media's path says.
  exportWithout({}, ExportOptions{.checksum = true});
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 0u);
  EXPECT_EQ(f.db->GetLastRun().value()->PresentFiles, 2);
  expectFiles({{"Camera/IMG_0001.DNG", "200"}, {"Camera/IMG_0001 (100).DNG", "100"}});
}

// Media 1 and 2 share a name in "Camera", 3 sits in the root folder; media
// 0, of the same name as 1 and 2, is uploaded later.
class EarlierStoreTest : public RecordedPathsTest {
 protected:
  EarlierStoreTest()
      : RecordedPathsTest(
            cameraAccount({photo("0"), photo("1"), photo("2"), photo("3", "other.jpg", "root")}),
            [](const TempDir& home) {
              // The queue of that version's last listing, in its own tables.
              EXPECT_EQ(testing::makeEarlierStore(home / ".pixmora.db",
                                                  "INSERT INTO media VALUES('1','cam','IMG_0001.DNG',4096,'u1','','');"
                                                  "INSERT INTO gone_media VALUES('9');"),
                        "");
            }) {}

  // The files that version left, named by its rule: in id order, a name
  // already taken gets " (ID)".
  void layOutEarlierExport() {
    const std::map<std::string, std::string> earlier = {
        {"Camera/IMG_0001.DNG", "1"}, {"Camera/IMG_0001 (2).DNG", "2"}, {"other.jpg", "3"}};
    fs::create_directories(f.rootFolder() / "Camera");
    for (const auto& [path, id] : earlier) {
      std::ofstream(f.rootFolder() / path, std::ios::binary)
          << f.server.account().bytes(*f.server.account().findMedia(id));
    }
  }
};

TEST_F(EarlierStoreTest, FirstRunRecordsTheNamesThatVersionGaveAndDownloadsNothing) {
  layOutEarlierExport();
  EXPECT_EQ(f.db->GetMediaPath("1").value(), std::nullopt);

  exportWithout({"0"});
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 0u);
  EXPECT_EQ(f.db->GetLastRun().value()->PresentFiles, 3);
  expectFiles({{"Camera/IMG_0001.DNG", "1"}, {"Camera/IMG_0001 (2).DNG", "2"}, {"other.jpg", "3"}});
  EXPECT_EQ(recordedPath("1"), below("Camera/IMG_0001.DNG"));
  EXPECT_EQ(recordedPath("2"), below("Camera/IMG_0001 (2).DNG"));
  EXPECT_EQ(recordedPath("3"), below("other.jpg"));
  EXPECT_EQ(f.db->GetGoneMedia().value(), std::vector<std::string>{"9"});

  // Media 0 would take "IMG_0001.DNG" by id order: it gets its tag, and
  // every file stays where it was.
  exportWithout({});
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 1u);
  expectFiles({{"Camera/IMG_0001.DNG", "1"},
               {"Camera/IMG_0001 (2).DNG", "2"},
               {"other.jpg", "3"},
               {"Camera/IMG_0001 (0).DNG", "0"}});
  auto [totals, paths] = verify();
  EXPECT_TRUE(totals.ok());
  EXPECT_EQ(totals.verified, 4);
}

TEST_F(EarlierStoreTest, AVerificationBeforeTheFirstRunFindsThatVersionsNames) {
  layOutEarlierExport();
  // The queue that version listed stays until the next listing; a listing
  // of today's account is what a verification checks against.
  devserver::Faults faults;
  faults.unlisted = MediaSet::of({"0"});
  f.server.setFaults(faults);
  ASSERT_TRUE(f.db->DeleteMedia().has_value());
  auto tx = f.db->BeginListing();
  ASSERT_TRUE(tx.has_value());
  for (const std::string id : {"1", "2", "3"}) {
    size_t at = *f.server.account().findMedia(id);
    const auto& media = f.server.account().media()[at];
    ASSERT_TRUE(tx->InsertMedia(Media{.ID = media.id,
                                      .DirectoryID = media.directoryId,
                                      .Filename = media.filename,
                                      .Size = static_cast<int64_t>(media.size),
                                      .DownloadURL = f.server.downloadUrl(media),
                                      .MD5Sum = f.server.account().md5(at)})
                    .has_value());
  }
  ASSERT_TRUE(tx->Commit().has_value());

  auto [totals, paths] = verify();
  EXPECT_TRUE(totals.ok());
  EXPECT_EQ(totals.verified, 3);
  EXPECT_EQ(totals.leftovers, 0);
  EXPECT_EQ(paths, (std::map<std::string, std::string>{
                       {"1", "Camera/IMG_0001.DNG"}, {"2", "Camera/IMG_0001 (2).DNG"}, {"3", "other.jpg"}}));
  // A verification only reads: the first export records the paths.
  EXPECT_EQ(f.db->GetMediaPath("1").value(), std::nullopt);
}

class RenamedTest : public RecordedPathsTest {
 protected:
  RenamedTest() : RecordedPathsTest(cameraAccount({photo("4", "OLD.DNG"), photo("5", "NEW.DNG")})) {}
};

TEST_F(RenamedTest, ARenamedMediaGetsItsNewPathAndItsOldOneIsTakenByNoOther) {
  exportWithout({"4"});
  expectFiles({{"Camera/NEW.DNG", "5"}});
  // As if media 5 had been named "OLD.DNG" when it was exported: its file
  // lies there, and the service now names it "NEW.DNG".
  fs::rename(f.rootFolder() / "Camera/NEW.DNG", f.rootFolder() / "Camera/OLD.DNG");
  ASSERT_TRUE(f.db->SetMediaPath("5", below("Camera/OLD.DNG")).has_value());

  // Whole at its old path, the file is moved to the new one.
  exportWithout({"4"});
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 0u);
  EXPECT_EQ(f.db->GetLastRun().value()->MovedFiles, 1);
  EXPECT_EQ(f.db->GetMediaPath("5").value(),
            (MediaPath{.MediaID = "5", .Path = below("Camera/NEW.DNG"), .PreviousPath = below("Camera/OLD.DNG")}));
  expectFiles({{"Camera/NEW.DNG", "5"}});

  // Media 4, named "OLD.DNG" and of the same size, never takes 5's old
  // path, where 5's file would still lie had the run ended before its move.
  exportWithout({});
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 1u);
  expectFiles({{"Camera/NEW.DNG", "5"}, {"Camera/OLD (4).DNG", "4"}});
  EXPECT_EQ(recordedPath("4"), below("Camera/OLD (4).DNG"));
}

TEST_F(RenamedTest, ARenamedMediaWhoseOldFileIsNotWholeIsDownloadedAndTheOldFileKept) {
  exportWithout({"4"});
  fs::rename(f.rootFolder() / "Camera/NEW.DNG", f.rootFolder() / "Camera/OLD.DNG");
  fs::resize_file(f.rootFolder() / "Camera/OLD.DNG", kSize - 1);
  ASSERT_TRUE(f.db->SetMediaPath("5", below("Camera/OLD.DNG")).has_value());

  exportWithout({"4"});
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 1u);
  EXPECT_EQ(f.db->GetLastRun().value()->MovedFiles, 0);
  EXPECT_EQ(md5Of(f.rootFolder() / "Camera/NEW.DNG"), md5OfMedia("5"));
  EXPECT_EQ(fs::file_size(f.rootFolder() / "Camera/OLD.DNG"), kSize - 1);
}

}  // namespace
}  // namespace pixmora
