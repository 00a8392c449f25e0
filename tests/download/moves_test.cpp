// Moves instead of downloads: a file whose folder was renamed or moved at
// the service, or whose media moved to another folder, is moved on disk to
// its new path when it is there whole, and the folders it left go when
// they are empty.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "download/verifier.h"
#include "support/service_fixture.h"

namespace pixmora {
namespace {

using devserver::Endpoint;
using testing::md5Of;
using testing::ServiceFixture;
namespace fs = std::filesystem;

devserver::Media photo(std::string id, std::string directory, std::string name, std::uint64_t size = 3000) {
  return devserver::Media{
      .id = std::move(id), .directoryId = std::move(directory), .filename = std::move(name), .size = size};
}

// Trip/a.jpg (1), Trip/b.jpg (2), Trip/Day 1/c.jpg (3), Home/x.jpg (4),
// Home/a.jpg (5); each media's bytes are its own.
devserver::Options tripAccount() {
  devserver::Options options;
  options.account.directories = {{.id = "root", .name = "root", .parentId = ""},
                                 {.id = "trip", .name = "Trip", .parentId = "root"},
                                 {.id = "day1", .name = "Day 1", .parentId = "trip"},
                                 {.id = "home", .name = "Home", .parentId = "root"}};
  options.account.media = {photo("1", "trip", "a.jpg"), photo("2", "trip", "b.jpg", 5000), photo("3", "day1", "c.jpg"),
                           photo("4", "home", "x.jpg", 7000), photo("5", "home", "a.jpg")};
  options.pageSize = 2;
  return options;
}

class MovesTest : public ::testing::Test {
 protected:
  MovesTest() { f.signIn(); }

  // Runs an export that must finish without a failed file.
  RunSummary exportAll(ExportOptions options = {}) {
    f.server.clearLog();
    auto records = f.runExport(options);
    EXPECT_FALSE(records.empty());
    if (!records.empty()) {
      EXPECT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
      EXPECT_EQ(records.back().Error, "");
    }
    return f.db->GetLastRun().value().value_or(RunSummary{});
  }

  fs::path root() const { return f.rootFolder(); }

  std::string md5OfMedia(const std::string& id) const {
    return f.server.account().md5(*f.server.account().findMedia(id));
  }

  // The files below the root folder are exactly these, each holding its
  // media's bytes.
  void expectFiles(const std::map<std::string, std::string>& mediaByPath) {
    std::map<std::string, std::uintmax_t> want;
    for (const auto& [path, id] : mediaByPath) {
      want[fs::relative(root() / path, f.destination()).string()] =
          f.server.account().media()[*f.server.account().findMedia(id)].size;
    }
    ASSERT_EQ(f.exportedFiles(), want);
    for (const auto& [path, id] : mediaByPath) {
      EXPECT_EQ(md5Of(root() / path), md5OfMedia(id)) << path << " should hold media " << id;
    }
  }

  std::string recordedPath(const std::string& id) {
    auto recorded = f.db->GetMediaPath(id);
    return recorded && *recorded ? fs::relative(f.destination() + "/" + (*recorded)->Path, root()).string() : "";
  }

  // A verification of the export finds every file where it belongs.
  VerifyTotals verify() {
    Verifier verifier(*f.db, f.services->directories, f.services->api);
    auto totals = verifier.run(f.mainCtx, f.destination(), {.finding = [&](const VerifyFinding& finding) {
                                 EXPECT_EQ(finding.kind, VerifyFinding::Kind::Verified) << finding.path;
                               }});
    EXPECT_TRUE(totals.has_value()) << totals.error().message();
    return totals.value_or(VerifyTotals{});
  }

  ServiceFixture f{tripAccount()};
};

const std::map<std::string, std::string> kFirstExport = {
    {"Trip/a.jpg", "1"}, {"Trip/b.jpg", "2"}, {"Trip/Day 1/c.jpg", "3"}, {"Home/x.jpg", "4"}, {"Home/a.jpg", "5"}};

TEST_F(MovesTest, AFolderRenamedAtTheServiceIsMovedOnDiskWithoutADownload) {
  exportAll();
  expectFiles(kFirstExport);
  ASSERT_TRUE(f.server.renameDirectory("trip", "Trip 2024").has_value());

  RunSummary run = exportAll();
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 0u);
  expectFiles({{"Trip 2024/a.jpg", "1"},
               {"Trip 2024/b.jpg", "2"},
               {"Trip 2024/Day 1/c.jpg", "3"},
               {"Home/x.jpg", "4"},
               {"Home/a.jpg", "5"}});
  EXPECT_FALSE(fs::exists(root() / "Trip"));
  EXPECT_EQ(run.MovedFiles, 3);
  EXPECT_EQ(run.MovedBytes, 11000);
  EXPECT_EQ(run.ExportedFiles, 0);
  EXPECT_EQ(run.PresentFiles, 2);
  EXPECT_EQ(run.VerifiedFiles, 5);
  EXPECT_EQ(recordedPath("3"), "Trip 2024/Day 1/c.jpg");

  VerifyTotals totals = verify();
  EXPECT_TRUE(totals.ok());
  EXPECT_EQ(totals.verified, 5);
  EXPECT_EQ(totals.leftovers, 0);

  // Nothing left to move: the next run finds every file in its place.
  run = exportAll();
  EXPECT_EQ(run.MovedFiles, 0);
  EXPECT_EQ(run.PresentFiles, 5);
}

TEST_F(MovesTest, AMediaOrAFolderMovedToAnotherFolderFollowsOnDisk) {
  exportAll();
  ASSERT_TRUE(f.server.moveMedia({"4"}, "trip").has_value());
  ASSERT_TRUE(f.server.moveDirectory("day1", "home").has_value());

  RunSummary run = exportAll();
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 0u);
  EXPECT_EQ(run.MovedFiles, 2);
  expectFiles(
      {{"Trip/a.jpg", "1"}, {"Trip/b.jpg", "2"}, {"Trip/x.jpg", "4"}, {"Home/Day 1/c.jpg", "3"}, {"Home/a.jpg", "5"}});
  // The folder the moved folder's file left is gone; its parent holds files.
  EXPECT_FALSE(fs::exists(root() / "Trip/Day 1"));
  EXPECT_TRUE(verify().ok());

  // The last media of a folder moved out takes the folder with it, never
  // the root folder.
  ASSERT_TRUE(f.server.moveMedia({"3", "5"}, "root").has_value());
  run = exportAll();
  EXPECT_EQ(run.MovedFiles, 2);
  expectFiles({{"Trip/a.jpg", "1"}, {"Trip/b.jpg", "2"}, {"Trip/x.jpg", "4"}, {"c.jpg", "3"}, {"a.jpg", "5"}});
  EXPECT_FALSE(fs::exists(root() / "Home"));
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 0u);
}

TEST_F(MovesTest, AMoveOntoANameAnotherMediaHoldsGetsTheTagAndSwappedFoldersLoseNothing) {
  exportAll();
  // Media 5, "a.jpg", joins media 1 of the same name in Trip.
  ASSERT_TRUE(f.server.moveMedia({"5"}, "trip").has_value());
  exportAll();
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 0u);
  expectFiles({{"Trip/a.jpg", "1"},
               {"Trip/a (5).jpg", "5"},
               {"Trip/b.jpg", "2"},
               {"Trip/Day 1/c.jpg", "3"},
               {"Home/x.jpg", "4"}});

  // The two folders swap names: every file goes where the other folder's
  // file of the same name lay, so each takes its tag, and none is lost.
  ASSERT_TRUE(f.server.moveMedia({"5"}, "home").has_value());
  exportAll();
  ASSERT_TRUE(f.server.renameDirectory("trip", "Home").has_value());
  ASSERT_TRUE(f.server.renameDirectory("home", "Trip").has_value());
  RunSummary run = exportAll();
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 0u);
  EXPECT_EQ(run.MovedFiles, 5);
  expectFiles({{"Home/a (1).jpg", "1"},
               {"Home/b.jpg", "2"},
               {"Home/Day 1/c.jpg", "3"},
               {"Trip/x.jpg", "4"},
               {"Trip/a (5).jpg", "5"}});
  EXPECT_TRUE(verify().ok());
}

TEST_F(MovesTest, AFileThatIsNotWholeAtItsEarlierPathIsDownloadedAndLeftWhereItIs) {
  struct Case {
    std::string name;
    ExportOptions options;
    std::function<void(const fs::path&)> spoil;
  };
  const std::vector<Case> cases = {
      {"another size", {}, [](const fs::path& file) { std::ofstream(file, std::ios::app) << "more"; }},
      {"other bytes of the same size, with checksums", {.checksum = true}, [](const fs::path& file) {
         std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
         out.seekp(100);
         out << "XXXX";
       }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture g(tripAccount());
    g.signIn();
    auto first = g.runExport();
    ASSERT_EQ(first.back().Stage, RunStage::Finished);
    fs::path spoiled = g.rootFolder() / "Trip/a.jpg";
    c.spoil(spoiled);
    const std::uintmax_t spoiledSize = fs::file_size(spoiled);
    const std::string spoiledSum = md5Of(spoiled);
    ASSERT_TRUE(g.server.renameDirectory("trip", "Trip 2024").has_value());

    g.server.clearLog();
    auto second = g.runExport(c.options);
    ASSERT_EQ(second.back().Stage, RunStage::Finished) << second.back().Error;
    RunSummary run = g.db->GetLastRun().value().value();
    EXPECT_EQ(g.server.countRequests(Endpoint::Download), 1u);
    EXPECT_EQ(run.ExportedFiles, 1);
    EXPECT_EQ(run.MovedFiles, 2);
    const auto& account = g.server.account();
    EXPECT_EQ(md5Of(g.rootFolder() / "Trip 2024/a.jpg"), account.md5(*account.findMedia("1")));
    // The spoiled copy is nobody's file now, and stays for the user to look at.
    EXPECT_EQ(fs::file_size(spoiled), spoiledSize);
    EXPECT_EQ(md5Of(spoiled), spoiledSum);
    EXPECT_FALSE(fs::exists(g.rootFolder() / "Trip/b.jpg"));
  }
}

TEST_F(MovesTest, ARunEndedBetweenRecordingANewPathAndMovingIsFinishedByTheNext) {
  exportAll();
  ASSERT_TRUE(f.server.renameDirectory("trip", "Trip 2024").has_value());
  // As a run killed after it recorded media 2's new path, before its
  // rename: the store says "Trip 2024", the file still lies in "Trip".
  const std::string newPath = fs::relative(root() / "Trip 2024/b.jpg", f.destination()).string();
  ASSERT_TRUE(f.db->SetMediaPath("2", newPath).has_value());
  ASSERT_EQ(recordedPath("2"), "Trip 2024/b.jpg");

  RunSummary run = exportAll();
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 0u);
  EXPECT_EQ(run.MovedFiles, 3);
  expectFiles({{"Trip 2024/a.jpg", "1"},
               {"Trip 2024/b.jpg", "2"},
               {"Trip 2024/Day 1/c.jpg", "3"},
               {"Home/x.jpg", "4"},
               {"Home/a.jpg", "5"}});
  EXPECT_FALSE(fs::exists(root() / "Trip"));
}

}  // namespace
}  // namespace pixmora
