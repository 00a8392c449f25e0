// Media removed at the service: their files are reported (the run's
// summary, the log, verify) and, with pruning asked for, moved into the
// Removed folder under the same paths; each guard keeps them in place.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "download/sync/removed_media.h"
#include "download/verifier.h"
#include "support/service_fixture.h"

namespace pixmora {
namespace {

using devserver::MediaSet;
using testing::md5Of;
using testing::readText;
using testing::ServiceFixture;
namespace fs = std::filesystem;

// One size for every media, so a comparison of paths and sizes cannot tell two exported files
// apart. Where the bytes matter, the tests compare MD5 sums as well.
constexpr std::uint64_t kSize = 2048;

// 28 photos in "Camera", two in "Trip/Day1": 30 media, of other bytes each.
devserver::Options tripAccount() {
  devserver::Options options;
  // "Trip" holds nothing but "Day1", so pruning the two media of "Day1" empties both folders,
  // while "Camera" keeps some files in each test here.
  options.account.directories = {{.id = "root", .name = "root", .parentId = ""},
                                 {.id = "cam", .name = "Camera", .parentId = "root"},
                                 {.id = "trip", .name = "Trip", .parentId = "root"},
                                 {.id = "day", .name = "Day1", .parentId = "trip"}};
  // The zero-padded number ties a media's id to its file's name: i = 3 gives "c03" and
  // "IMG_0003.jpg". The tests rely on this to get from one to the other.
  for (int i = 1; i <= 28; ++i) {
    // Both texts fit with their ending zero: "c28" takes 4 of the 8 bytes, "IMG_0028.jpg" 13 of
    // the 32.
    char id[8], name[32];
    std::snprintf(id, sizeof id, "c%02d", i);
    std::snprintf(name, sizeof name, "IMG_%04d.jpg", i);
    options.account.media.push_back({.id = id, .directoryId = "cam", .filename = name, .size = kSize});
  }
  options.account.media.push_back({.id = "t1", .directoryId = "day", .filename = "beach.jpg", .size = kSize});
  options.account.media.push_back({.id = "t2", .directoryId = "day", .filename = "sea.jpg", .size = kSize});
  // Thirty media fill three pages. A media that goes between two pages, or a page answered empty,
  // can only be tested with more than one page, and the "listed only 10" of the short listing
  // below is the first of these pages.
  options.pageSize = 10;
  return options;
}

// Each test starts from a finished export of all 30 files, whose paths the store has recorded.
// Later runs find removals through those recorded paths, so without this first run there would be
// nothing to report or to move.
class RemovedMediaTest : public ::testing::Test {
 protected:
  RemovedMediaTest() : f(tripAccount()) {
    f.signIn();
    auto first = f.runExport();
    // EXPECT, since the ASSERT macros return from the function they are in and a constructor does
    // not allow that. A failure here is noted, and the test's body still runs.
    EXPECT_EQ(first.back().Stage, RunStage::Finished) << first.back().Error;
    exported = f.exportedFiles();
    EXPECT_EQ(exported.size(), 30u);
  }

  // Runs an export with the media `removed` gone from the service's
  // listing and count.
  std::vector<Status> exportWithout(std::set<std::string> removed, ExportOptions options = {},
                                    devserver::Faults faults = {}) {
    // The set is written into the faults the caller passed, so a guard case can combine it with
    // its own. The media are just unlisted: the account still holds them, and their sums can be
    // asked for after the run.
    faults.unlisted = MediaSet{.all = false, .ids = std::move(removed)};
    f.server.setFaults(faults);
    return f.runExport(options);
  }

  // The first value() unwraps the store's answer, the second the run in it, which is absent as
  // long as no run was begun.
  RunSummary lastRun() { return f.db->GetLastRun().value().value(); }

  std::string md5OfMedia(const std::string& id) const {
    // The id must still be in the account, as the result of findMedia is dereferenced unchecked.
    // After removeMedia it no longer is, so a test that deletes media has to take their sums
    // first.
    return f.server.account().md5(*f.server.account().findMedia(id));
  }

  // Beside the root folder, not inside it. Both lie below the destination, so exportedFiles()
  // lists pruned files too and a comparison with it shows where they went.
  fs::path removedFolder() const { return fs::path(f.destination()) / ("Pixmora Removed " + f.server.email()); }
  // Gives a path in the form of the keys of `exported`: relative to the destination, with the root
  // folder's name in front.
  std::string inRoot(const std::string& relative) const {
    return (fs::path("Pixmora Download " + f.server.email()) / relative).string();
  }

  ServiceFixture f;
  std::map<std::string, std::uintmax_t> exported;  // after the first run
};

// A media deleted behind the listing shifts the pages after it, and a live
// media is missed. The listing is taken again until it settles; once it
// does, only the media really gone is told removed and moved aside.
TEST_F(RemovedMediaTest, AMediaDeletedWhileListedIsListedAgainAndOnlyItIsPruned) {
  // For example, if c02 goes once a first page of c01 to c10 was read, c11 moves up into that page
  // and the next one starts at c12. Judged by that listing alone, the live c11 would look removed.
  devserver::Faults faults;
  faults.removedWhileListing = MediaSet::of({"c02"});
  f.server.setFaults(faults);
  auto records = f.runExport(ExportOptions{.prune = true});
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  RunSummary run = lastRun();
  // An empty RemovalsUnjudged tells that the listing settled. A count of 0 removals means
  // something only together with it.
  EXPECT_EQ(std::tie(run.RemovedFiles, run.PrunedFiles, run.RemovalsUnjudged),
            std::make_tuple(int64_t{1}, int64_t{1}, std::string()));
  // Every live media keeps its file; only the one deleted moved aside.
  auto moved = exported.extract(inRoot("Camera/IMG_0002.jpg"));
  // The node taken out of the map brings its size along, so the expected files are those of the
  // first run with one path changed. Any other file moved, lost or added breaks the comparison
  // below.
  exported.emplace("Pixmora Removed " + f.server.email() + "/" + RemovedMedia::today() + "/Camera/IMG_0002.jpg",
                   moved.mapped());
  EXPECT_EQ(f.exportedFiles(), exported);
}

// An account that keeps changing while it is listed: the run goes on with
// what it listed, but tells no removal and moves nothing, and verify does
// not call the export complete; the next run judges them.
TEST_F(RemovedMediaTest, AListingThatNeverSettlesJudgesNoRemoval) {
  devserver::Faults faults;
  faults.removedWhileListing = MediaSet::of({"c02", "c03", "c04", "c05"});  // one per listing, four listings
  f.server.setFaults(faults);
  auto records = f.runExport(ExportOptions{.prune = true});
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_EQ(f.exportedFiles(), exported);
  EXPECT_FALSE(fs::exists(removedFolder()));
  const std::string why = "the account changed while it was listed; removals are judged on the next run";
  RunSummary run = lastRun();
  // Media did go, yet the count stays 0: an unsettled listing cannot tell a deleted media from a
  // missed one. The reason stands in both fields because this run also asked for pruning, which it
  // holds back.
  EXPECT_EQ(std::tie(run.RemovedFiles, run.PrunedFiles, run.PruneHeldBack, run.RemovalsUnjudged),
            std::make_tuple(int64_t{0}, int64_t{0}, why, why));
  EXPECT_NE(readText(f.home / "test.log").find("no file is judged removed at the service: " + why), std::string::npos);

  Verifier verifier(*f.db, f.services->directories, f.services->api);
  auto totals = verifier.run(f.mainCtx, f.destination(), {});
  ASSERT_TRUE(totals.has_value()) << totals.error().message();
  // ok() is false although nothing counts as removed, so zero removals from an unsettled listing
  // cannot be taken for a complete export.
  EXPECT_FALSE(totals->listingSettled);
  EXPECT_EQ(totals->removedAtService, 0);
  EXPECT_FALSE(totals->ok());

  f.server.setFaults({});
  ASSERT_EQ(f.runExport().back().Stage, RunStage::Finished);
  RunSummary next = lastRun();
  // With the account steady again, the four media that went during the four listings (c02 to c05)
  // are all found by one run. It did not ask for pruning, so it just reports them.
  EXPECT_EQ(std::tie(next.RemovedFiles, next.RemovalsUnjudged), std::make_tuple(int64_t{4}, std::string()));
}

TEST_F(RemovedMediaTest, RemovalsAreReportedThenPrunedIntoTheRemovedFolderAndNothingIsDeleted) {
  // Reported, and kept where they are.
  auto records = exportWithout({"c03", "t2"});
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_EQ(records.back().Error, "");
  EXPECT_EQ(f.exportedFiles(), exported);
  RunSummary run = lastRun();
  // Both texts are empty because pruning was not asked for: PruneHeldBack gives a reason only when
  // a prune was wanted and a guard stopped it.
  EXPECT_EQ(std::tie(run.RemovedFiles, run.PrunedFiles, run.PrunedInto, run.PruneHeldBack),
            std::make_tuple(int64_t{2}, int64_t{0}, std::string(), std::string()));
  std::string log = readText(f.home / "test.log");
  for (const char* relative : {"Camera/IMG_0003.jpg", "Trip/Day1/sea.jpg"}) {
    // The newline in the searched text makes the path end there, so a line with a longer path does
    // not match.
    EXPECT_NE(log.find("ERROR | removed at the service: " + (f.rootFolder() / relative).string() + "\n"),
              std::string::npos)
        << log;
  }

  // verify names them, and they do not make the export incomplete.
  std::map<std::string, VerifyFinding> removed;
  Verifier verifier(*f.db, f.services->directories, f.services->api);
  // Verified files are left out, so the size of `removed` checked below also shows that there was
  // no finding of another kind.
  auto totals = verifier.run(f.mainCtx, f.destination(), {.finding = [&](const VerifyFinding& finding) {
                               if (finding.kind != VerifyFinding::Kind::Verified) removed[finding.path] = finding;
                             }});
  ASSERT_TRUE(totals.has_value()) << totals.error().message();
  // The two files still lie in the export but are no leftovers: their recorded paths tell whose
  // they are. 28 and 2 make up the 30 files on disk.
  EXPECT_EQ(std::tie(totals->verified, totals->removedAtService, totals->leftovers),
            std::make_tuple(int64_t{28}, int64_t{2}, int64_t{0}));
  EXPECT_TRUE(totals->ok());
  // Has to stop the test here: operator[] below would add an empty finding for a path that is
  // missing.
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed["Camera/IMG_0003.jpg"].kind, VerifyFinding::Kind::RemovedAtService);
  EXPECT_EQ(removed["Camera/IMG_0003.jpg"].mediaID, "c03");
  EXPECT_EQ(removed["Camera/IMG_0003.jpg"].actualSize, static_cast<int64_t>(kSize));
  EXPECT_EQ(removed["Trip/Day1/sea.jpg"].mediaID, "t2");
  EXPECT_EQ(VerifyFinding::name(VerifyFinding::Kind::RemovedAtService), "removed at the service");

  // Pruned: the same paths below the dated Removed folder, the same bytes.
  std::string before = RemovedMedia::today();
  records = exportWithout({"c03", "t2"}, ExportOptions{.prune = true});
  // The day is read before and after the run, since midnight may pass in between and the test
  // cannot know which of the two days the run used.
  std::string after = RemovedMedia::today();
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_EQ(records.back().Error, "");
  run = lastRun();
  // The folder that exists decides: a run begun just before midnight may have made the one of
  // `before` or the one of `after`.
  std::string day = fs::exists(removedFolder() / before) ? before : after;
  // RemovedFiles counts what was found, moved or not, so it stays 2 next to the 2 files moved.
  EXPECT_EQ(std::tie(run.RemovedFiles, run.PrunedFiles, run.PrunedInto, run.PruneHeldBack),
            std::make_tuple(int64_t{2}, int64_t{2}, (removedFolder() / day).string(), std::string()));
  std::map<std::string, std::uintmax_t> expected;
  std::string removedBelow = "Pixmora Removed " + f.server.email() + "/" + day + "/";
  for (const auto& [path, size] : exported) {
    if (path == inRoot("Camera/IMG_0003.jpg")) {
      // The root folder's name is dropped on the way: "Camera/..." lies right below the day.
      expected[removedBelow + "Camera/IMG_0003.jpg"] = size;
    } else if (path == inRoot("Trip/Day1/sea.jpg")) {
      expected[removedBelow + "Trip/Day1/sea.jpg"] = size;
    } else {
      expected[path] = size;
    }
  }
  EXPECT_EQ(f.exportedFiles(), expected);
  // All files have the same size, so the map would look alike if the two had swapped places. The
  // sums show that each path holds its own media.
  EXPECT_EQ(md5Of(removedFolder() / day / "Camera/IMG_0003.jpg"), md5OfMedia("c03"));
  EXPECT_EQ(md5Of(removedFolder() / day / "Trip/Day1/sea.jpg"), md5OfMedia("t2"));
  // Day1 still holds beach.jpg: no folder of the export went.
  EXPECT_TRUE(fs::exists(f.rootFolder() / "Trip/Day1/beach.jpg"));
  log = readText(f.home / "test.log");
  EXPECT_NE(log.find("ERROR | moved " + (f.rootFolder() / "Camera/IMG_0003.jpg").string() + " to " +
                     (removedFolder() / day / "Camera/IMG_0003.jpg").string() + "\n"),
            std::string::npos)
      << log;
  // Their paths are forgotten: the next run has nothing to report.
  EXPECT_EQ(f.db->GetMediaPath("c03").value(), std::nullopt);
  EXPECT_EQ(f.db->GetMediaPath("t2").value(), std::nullopt);
  // Only the paths of moved files are forgotten. If a media still in the export lost its path too,
  // a later removal of it could not be told.
  EXPECT_TRUE(f.db->GetMediaPath("c04").value().has_value());

  // The same media are still unlisted, so this run finds nothing just because their paths are gone
  // from the store. The 28 others are present, and the files moved earlier stay where they are.
  records = exportWithout({"c03", "t2"}, ExportOptions{.prune = true});
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  run = lastRun();
  EXPECT_EQ(std::tie(run.RemovedFiles, run.PrunedFiles), std::make_tuple(int64_t{0}, int64_t{0}));
  EXPECT_EQ(run.PresentFiles, 28);
  EXPECT_EQ(f.exportedFiles(), expected);
}

TEST_F(RemovedMediaTest, MediaDeletedAtTheServiceAreMovedAsideWithTheirBytes) {
  // Taken before the deletion, after which the account no longer knows these media.
  const std::string sea = md5OfMedia("t2");
  const std::string photo = md5OfMedia("c07");
  ASSERT_TRUE(f.server.removeMedia({"t2", "c07"}).has_value());
  auto records = f.runExport(ExportOptions{.prune = true});
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_EQ(records.back().TotalFiles, 28);
  RunSummary run = lastRun();
  // 28 of the 30 are listed and present. With no file exported, the moved ones were not downloaded
  // again.
  EXPECT_EQ(std::tie(run.RemovedFiles, run.PrunedFiles, run.ExportedFiles, run.PresentFiles),
            std::make_tuple(int64_t{2}, int64_t{2}, int64_t{0}, int64_t{28}));
  // PrunedInto names the dated folder itself, so the test need not work out the day.
  fs::path dated(run.PrunedInto);
  EXPECT_EQ(md5Of(dated / "Trip/Day1/sea.jpg"), sea);
  EXPECT_EQ(md5Of(dated / "Camera/IMG_0007.jpg"), photo);
  EXPECT_FALSE(fs::exists(f.rootFolder() / "Camera/IMG_0007.jpg"));
  // Still 30 files below the destination: 28 in the export and 2 moved aside, so none was deleted.
  EXPECT_EQ(f.exportedFiles().size(), 30u);
}

TEST_F(RemovedMediaTest, AFolderThatThePruneEmptiesGoesTheRootFolderStays) {
  auto records = exportWithout({"t1", "t2"}, ExportOptions{.prune = true});
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_EQ(lastRun().PrunedFiles, 2);
  // Once "Day1" is empty and goes, "Trip" is empty as well and goes too. "Camera" still has its 28
  // files.
  EXPECT_FALSE(fs::exists(f.rootFolder() / "Trip"));
  EXPECT_TRUE(fs::is_directory(f.rootFolder() / "Camera"));
  std::string day = fs::path(lastRun().PrunedInto).filename().string();
  EXPECT_TRUE(fs::is_regular_file(removedFolder() / day / "Trip/Day1/beach.jpg"));
  EXPECT_TRUE(fs::is_regular_file(removedFolder() / day / "Trip/Day1/sea.jpg"));
}

TEST_F(RemovedMediaTest, AnEarlierPruneOfTheSameDayIsNeverOverwritten) {
  // A file of that name already moved there today (twice over a midnight).
  std::set<std::string> days = {RemovedMedia::today()};
  auto layEarlier = [&] {
    for (const std::string& day : days) {
      fs::create_directories(removedFolder() / day / "Camera");
      // A short text instead of a media's 2048 bytes, so that reading the file afterwards tells
      // which of the two it is.
      std::ofstream(removedFolder() / day / "Camera/IMG_0003.jpg", std::ios::binary) << "moved earlier";
    }
  };
  layEarlier();
  auto records = exportWithout({"c03"}, ExportOptions{.prune = true});
  days.insert(RemovedMedia::today());
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  RunSummary run = lastRun();
  ASSERT_EQ(run.PrunedFiles, 1);
  fs::path dated(run.PrunedInto);
  EXPECT_EQ(readText(dated / "Camera/IMG_0003.jpg"), "moved earlier");
  // The name is taken, so the moved file gets its media's id before the extension, the same form
  // the export uses for names that clash.
  EXPECT_EQ(md5Of(dated / "Camera/IMG_0003 (c03).jpg"), md5OfMedia("c03"));
  EXPECT_FALSE(fs::exists(f.rootFolder() / "Camera/IMG_0003.jpg"));
}

// Each guard keeps every file where it is and says why, with how many files
// it would have moved.
struct GuardCase {
  // Becomes the last part of the test's name, where GoogleTest accepts letters, digits and
  // underscores but no spaces.
  std::string name;
  std::set<std::string> removed;
  // Four files, the most a case removes, stay below this default, so a case that leaves it alone
  // is stopped by another guard.
  int64_t maxPrune = PruneGuards::kDefaultMaxPrune;
  bool failAFile = false;     // c10's file is gone and comes with a wrong MD5
  bool shortListing = false;  // the second page always answered empty
  // Stays 0 for the short listing: that run fails before it can judge any removal.
  int64_t found = 0;          // as the run's summary counts them
  std::string heldBack;       // the summary's reason
  std::string logLine;
};

// WithParamInterface instead of TestWithParam, which would bring in a second ::testing::Test base
// beside the one of RemovedMediaTest.
class PruneGuardTest : public RemovedMediaTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(PruneGuardTest, NothingIsMovedAndTheRunSaysWhy) {
  const GuardCase& c = GetParam();
  devserver::Faults faults;
  if (c.failAFile) {
    // While its file is there, c10 is present and nothing is downloaded. Taking the file away
    // forces a download, which the wrong sum then makes fail, so the file is not expected back.
    fs::remove(f.rootFolder() / "Camera/IMG_0010.jpg");
    exported.erase(inRoot("Camera/IMG_0010.jpg"));
    faults.md5Wrong = MediaSet::of({"c10"});
  }
  if (c.shortListing) {
    faults.emptyPage = 2;
    // Here 0 stands for no limit: the page is answered empty each time, so listing again does not
    // help.
    faults.emptyPageTimes = 0;
  }
  auto records = exportWithout(c.removed, ExportOptions{.prune = true, .maxPrune = c.maxPrune}, faults);
  ASSERT_FALSE(records.empty());
  if (c.shortListing) {
    // The service counts 29, the 30 media without c03, while the empty second page leaves the 10
    // of the first. The run fails instead of taking the other 19 for removed.
    EXPECT_EQ(records.back(),
              (Status{.Stage = RunStage::Failed,
                      .Error = "could not download media: the service counts 29 media but listed only 10"}));
  } else {
    ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
    // A file that failed does not fail the run: it finishes, and its last record tells the count.
    EXPECT_EQ(records.back().Error, c.failAFile ? "1 file could not be downloaded" : "");
  }
  EXPECT_EQ(f.exportedFiles(), exported);
  EXPECT_FALSE(fs::exists(removedFolder()));
  // Holds for the failed run as well, whose summary also keeps the reason why nothing was moved.
  RunSummary run = lastRun();
  EXPECT_EQ(std::tie(run.RemovedFiles, run.PrunedFiles, run.PruneHeldBack),
            std::make_tuple(c.found, int64_t{0}, c.heldBack));
  std::string log = readText(f.home / "test.log");
  EXPECT_NE(log.find("ERROR | " + c.logLine + "\n"), std::string::npos) << log;
  // Nothing was moved, so the recorded paths have to stay: through them a later run can find these
  // removals again.
  for (const std::string& id : c.removed) EXPECT_TRUE(f.db->GetMediaPath(id).value().has_value()) << id;
}

// Each case trips a single guard. 2 of 30 files are under 7%, so only the limit of 1 stops them; 4
// of 30 are over 13%, yet far below the default limit. One removed file is within both, which
// leaves the failed download or the short listing as the reason.
INSTANTIATE_TEST_SUITE_P(
    Guards, PruneGuardTest,
    ::testing::Values(
        GuardCase{.name = "AFileOfTheRunFailed",
                  .removed = {"c03"},
                  .failAFile = true,
                  .found = 1,
                  .heldBack = "1 file of this run could not be downloaded",
                  .logLine = "did not move the 1 file removed at the service: 1 file of this run could not be "
                             "downloaded"},
        GuardCase{.name = "MoreThanMaxPrune",
                  .removed = {"c03", "t2"},
                  .maxPrune = 1,
                  .found = 2,
                  .heldBack = "more than the limit of 1 file a run may move",
                  .logLine = "did not move the 2 files removed at the service: more than the limit of 1 file a "
                             "run may move"},
        GuardCase{.name = "MoreThanATenthOfTheExport",
                  .removed = {"c01", "c02", "c03", "c04"},
                  .found = 4,
                  .heldBack = "more than 10% of the export (4 of 30 files); --max-prune-percent lifts that",
                  .logLine = "did not move the 4 files removed at the service: more than 10% of the export (4 of "
                             "30 files); --max-prune-percent lifts that"},
        GuardCase{.name = "TheListingStayedShort",
                  .removed = {"c03"},
                  .shortListing = true,
                  .found = 0,
                  .heldBack = "the listing of the account was not whole",
                  .logLine = "did not move files removed at the service: the listing of the account was not whole"}),
    [](const ::testing::TestParamInfo<GuardCase>& param) { return param.param.name; });

TEST(PruneGuards, TheLimitsThemselvesAreAllowed) {
  struct Case {
    int64_t files;
    PruneGuards guards;
    // No value means that the files may be moved.
    std::optional<std::string> heldBack;
  };
  // The share is taken of the listed files plus the removed ones: 3 of 27 + 3 is 10% and passes, 4
  // of 31 is 12.9% and passes only with 13 allowed, 5 of 32 is 15.6% and exceeds 15. In the last
  // case two guards apply, and the listing's reason is the one told.
  const Case cases[] = {
      {3, {.listedFiles = 27}, std::nullopt},  // exactly a tenth of 30
      {4, {.listedFiles = 27}, "more than 10% of the export (4 of 31 files); --max-prune-percent lifts that"},
      {4, {.listedFiles = 27, .maxPercent = 13}, std::nullopt},  // lifted for a run that means it
      {5,
       {.listedFiles = 27, .maxPercent = 15},
       "more than 15% of the export (5 of 32 files); --max-prune-percent "
       "lifts that"},
      {100, {.listedFiles = 900}, std::nullopt},  // exactly the limit, exactly a tenth
      {101, {.listedFiles = 10000}, "more than the limit of 100 files a run may move"},
      {5, {.listedFiles = 1000, .maxPrune = 5}, std::nullopt},
      {1, {.listedFiles = 1000, .maxPrune = 0}, "more than the limit of 0 files a run may move"},
      {1, {.failedFiles = 2, .listedFiles = 1000}, "2 files of this run could not be downloaded"},
      {1, {.listingWhole = false, .failedFiles = 2, .listedFiles = 1000}, "the listing of the account was not whole"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemovedMedia::heldBack(c.files, c.guards), c.heldBack) << c.files << " of " << c.guards.listedFiles;
  }
}

}  // namespace
}  // namespace pixmora
