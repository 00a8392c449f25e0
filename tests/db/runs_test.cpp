// The store's export runs and their failures.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/settings.h"
#include "db/db.h"
#include "support/earlier_store.h"
#include "support/temp_dir.h"

namespace pixmora {
namespace {

using testing::TempDir;

// Each test has a home directory of its own and opens the store itself, not in a SetUp. That
// leaves room to lay down an earlier store's file first, which open() then finds and brings up to
// date.
class RunsTest : public ::testing::Test {
 protected:
  // Makes a new connection on each call, all to the one file in home. A second open() therefore
  // shows what reached the file, not what the first handle may hold in memory. CreateTables runs
  // each time, so it has to accept a store that has its tables already. The checks are EXPECT
  // because ASSERT needs a function that returns void.
  std::unique_ptr<DB> open() {
    auto opened = DB::NewDB(Settings::databaseUri(home.path().string()));
    EXPECT_TRUE(opened.has_value());
    auto created = (*opened)->CreateTables();
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return std::move(*opened);
  }

  TempDir home;
};

// A run as it stands at its start. ID, EndedAt and the counts not named here keep their defaults.
// Tests compare the whole record, so a column that is not written or read back shows as soon as a
// test gives its field a value other than the default.
RunSummary sample() {
  return RunSummary{.StartedAt = 1765800000000,
                    .Outcome = "running",
                    .Destination = "/home/ada/Pictures",
                    .RootFolder = "/home/ada/Pictures/Pixmora Download ada@example.com",
                    .ListedFiles = 12345,
                    .ListedBytes = 987654321,
                    .UpdatedAt = 1765800000000,
                    .Owner = "boot:42:1000"};
}

TEST_F(RunsTest, ARunIsStoredUpdatedAndReadBackWithItsFailures) {
  auto db = open();
  // A store without runs answers with success and an empty optional. The first value() opens the
  // result, has_value() then asks the optional.
  EXPECT_FALSE(db->GetLastRun().value().has_value());
  RunSummary run = sample();
  // The store gives out the ID. It goes into the local record so that the comparisons of whole
  // records below can hold, and so that UpdateRun is handed a record that carries it.
  run.ID = db->BeginRun(run).value();
  EXPECT_GT(run.ID, 0);
  EXPECT_EQ(db->GetLastRun().value(), run);

  run.EndedAt = 1765800123000;
  run.Outcome = "finished";
  run.Error = "2 files could not be downloaded";
  // The figures fit the sample: 100 exported, 12243 present and 2 failed files make the 12345
  // listed, and 1234567 + 986419754 bytes make the 987654321 listed. The 12343 verified files are
  // the exported and the present ones together.
  run.ExportedFiles = 100, run.ExportedBytes = 1234567, run.PresentFiles = 12243;
  run.PresentBytes = 986419754, run.FailedFiles = 2, run.NotFoundFiles = 0;
  run.VerifiedFiles = 12343, run.UnverifiableFiles = 0, run.MovedFiles = 3, run.MovedBytes = 24576;
  run.RemovedFiles = 3, run.PrunedFiles = 2;
  run.PrunedInto = "/home/ada/Pictures/Pixmora Removed ada@example.com/2026-12-16";
  run.PruneHeldBack = "more than the limit of 100 files a run may move";
  run.RemovalsUnjudged = "the account changed while it was listed; removals are judged on the next run";
  ASSERT_TRUE(db->UpdateRun(run).has_value());
  // The second path holds a letter outside ASCII and both kinds of quotes, which would break a
  // statement put together as text. Both failures must come back byte for byte.
  const std::vector<RunFailure> failures = {
      {"m123", "2019/Summer/IMG 1.jpg", "md5sum mismatch: a != b"},
      {"m7", "é/'quoted' \"name\".jpg", "could not open file for writing: denied"},
  };
  for (const auto& failure : failures) ASSERT_TRUE(db->AddRunFailure(run.ID, failure).has_value());
  EXPECT_EQ(db->GetLastRun().value(), run);
  EXPECT_EQ(db->GetRunFailures(run.ID, 10).value(), failures);
  // The second argument is a limit and counts from the failure added first: 1 of the 2 gives
  // failures[0].
  EXPECT_EQ(db->GetRunFailures(run.ID, 1).value(), std::vector<RunFailure>{failures[0]});
  // A run ID that was not given out yields an empty list, not an error.
  EXPECT_TRUE(db->GetRunFailures(run.ID + 1, 10).value().empty());
}

// The filters a run was given came later: a store made before keeps its
// runs, read as runs of the whole account, and gains the columns; a program
// made before, which names its columns, still writes runs into it after.
TEST_F(RunsTest, RunsKeepTheirFiltersAndAnEarlierStoresRunsReadAsUnfiltered) {
  // Names 18 columns and leaves out the id, so the same text can run twice without a clash: once
  // in the table as it was, once after the columns were added. Without the column list the second
  // run would fail, as the count of values would no longer match.
  const std::string earlierInsert =
      "INSERT INTO runs (started_at, ended_at, outcome, error, destination, root_folder, listed_files, "
      "listed_bytes, exported_files, exported_bytes, present_files, present_bytes, failed_files, "
      "not_found_files, verified_files, unverifiable_files, updated_at, owner) "
      "VALUES(1,2,'finished','','/d','/d/r',3,4,3,4,0,0,0,0,3,0,2,'o');";
  // An empty text means success; anything else is printed by the failed check. This has to come
  // before open(), which would otherwise create the file with today's tables.
  ASSERT_EQ(testing::makeEarlierStore(home / ".pixmora.db", earlierInsert), "");
  {
    auto db = open();
    auto earlier = db->GetLastRun().value();
    ASSERT_TRUE(earlier.has_value());
    EXPECT_EQ(earlier->ListedFiles, 3);
    EXPECT_EQ(earlier->Filters, "");
    EXPECT_EQ(earlier->FilteredFiles, 0);

    RunSummary run = sample();
    run.Filters = R"({"exclude":["Scans/**"],"only":"photos"})";
    run.FilteredFiles = 17;
    // The insert carries 17 filtered files and the update below changes them to 18, so both
    // statements are shown to write the column.
    run.ID = db->BeginRun(run).value();
    EXPECT_EQ(db->GetLastRun().value(), run);
    run.FilteredFiles = 18;
    ASSERT_TRUE(db->UpdateRun(run).has_value());
    EXPECT_EQ(db->GetLastRun().value(), run);
  }
  // Opened again, the columns are there already; an earlier program's
  // insert, which leaves them out, reads as a run without filters.
  auto db = open();
  // A second connection beside the open db plays the earlier program.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((home / ".pixmora.db").c_str(), &raw), SQLITE_OK);
  // SQLite accepts an insert that leaves out a NOT NULL column only if the column has a default,
  // so this fails if the added columns come without one.
  EXPECT_EQ(sqlite3_exec(raw, earlierInsert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  sqlite3_close(raw);
  auto last = db->GetLastRun().value();
  ASSERT_TRUE(last.has_value());
  // The row just inserted is the last run although its started_at is 1 and the sample's is
  // 1765800000000. The order of insertion decides, not the start time; by time the sample's
  // "/home/ada/Pictures" would come back.
  EXPECT_EQ(last->Destination, "/d");
  EXPECT_EQ(last->Filters, "");
  EXPECT_EQ(last->FilteredFiles, 0);
}

TEST_F(RunsTest, AStoreFromBeforeMovesKeepsItsRunsAndCountsMovesFromNowOn) {
  // This insert names no columns and gives 19 values, the id and 18 more. It fits the earlier
  // table alone, so it has to run before open() adds columns.
  ASSERT_EQ(testing::makeEarlierStore(home / ".pixmora.db",
                                      "INSERT INTO runs VALUES(4, 1765800000000, 1765800123000, 'finished', '', "
                                      "'/home/ada', '/home/ada/R', 10, 100, 2, 20, 8, 80, 0, 0, 10, 0, "
                                      "1765800123000, 'gone')"),
            "");
  auto db = open();
  RunSummary earlier = db->GetLastRun().value().value();
  // The ID is still 4 and PresentFiles still 8, the twelfth value of the row: added columns
  // neither renumber the runs nor shift the values already there.
  EXPECT_EQ(earlier.ID, 4);
  EXPECT_EQ(earlier.PresentFiles, 8);
  EXPECT_EQ(earlier.MovedFiles, 0);
  EXPECT_EQ(earlier.MovedBytes, 0);
  RunSummary run = sample();
  run.MovedFiles = 2, run.MovedBytes = 4096;
  // The new run starts at the same millisecond as the stored one, so GetLastRun cannot tell them
  // apart by StartedAt and must still pick the later insert.
  run.ID = db->BeginRun(run).value();
  EXPECT_EQ(db->GetLastRun().value(), run);
  // Opened again, the columns are there already.
  db.reset();
  // SQLite refuses to add a column that exists, so a second CreateTables passes only if it looks
  // before it adds.
  EXPECT_EQ(open()->GetLastRun().value(), run);
}

TEST_F(RunsTest, OnlyTheLastTenRunsAreKeptWithTheirFailures) {
  auto db = open();
  std::vector<int64_t> ids;
  for (int i = 0; i < 12; ++i) {
    // Twelve equal samples share one StartedAt, so which runs are oldest follows from their IDs
    // alone.
    ids.push_back(db->BeginRun(sample()).value());
    ASSERT_TRUE(db->AddRunFailure(ids.back(), {"m", "p", "r"}).has_value());
  }
  EXPECT_EQ(db->GetLastRun().value()->ID, ids.back());
  // Of the 12 runs the first two, ids[0] and ids[1], have gone, and ids[2] is the oldest kept.
  // Asking for failures shows that a dropped run takes its own along and that the next one keeps
  // its single failure.
  EXPECT_TRUE(db->GetRunFailures(ids[1], 10).value().empty());
  EXPECT_EQ(db->GetRunFailures(ids[2], 10).value().size(), 1u);
}

TEST_F(RunsTest, AStoreWithoutRunTablesGainsThemAndKeepsItsRows) {
  {
    // A store as earlier versions left it: the key/value table and the queue.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((home / ".pixmora.db").c_str(), &raw), SQLITE_OK);
    // One call runs the whole script, statement by statement. The media row is there to be found
    // again after the upgrade.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE kv (key TEXT NOT NULL PRIMARY KEY, value TEXT);"
                           "CREATE TABLE media (id TEXT NOT NULL PRIMARY KEY, directory_id TEXT NOT NULL, "
                           "filename TEXT NOT NULL, size INT NOT NULL, download_url TEXT NOT NULL, "
                           "playback_url TEXT NOT NULL, md5sum TEXT NOT NULL);"
                           "INSERT INTO media VALUES('1','d','a.jpg',5,'u','','');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  auto db = open();
  // One queued file of 5 bytes, the row inserted by hand above.
  EXPECT_EQ(db->GetDownloadStats().value(), (DownloadStats{1, 5}));
  EXPECT_FALSE(db->GetLastRun().value().has_value());
  auto id = db->BeginRun(sample());
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(db->GetLastRun().value()->Destination, "/home/ada/Pictures");
  // These two calls write to tables the script did not create, so they pass only if open() added
  // them along with the run tables.
  EXPECT_TRUE(db->AddGoneMedia("1").has_value());
  EXPECT_TRUE(db->SetPartialValidator("1", {.Validator = "\"e1\"", .Size = 5}).has_value());
}

TEST_F(RunsTest, MediaNoLongerAtTheServiceAreKeptUntilForgottenOrSignedOut) {
  auto db = open();
  // Adding "b" twice is no error and leaves one entry. The list comes back sorted by ID, not in
  // the order of the calls.
  for (const char* id : {"b", "a", "b"}) ASSERT_TRUE(db->AddGoneMedia(id).has_value());
  EXPECT_EQ(db->GetGoneMedia().value(), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(db->DeleteGoneMedia("a").has_value());
  // Forgetting an ID that was not recorded succeeds, so callers need not look first.
  ASSERT_TRUE(db->DeleteGoneMedia("never").has_value());
  EXPECT_EQ(open()->GetGoneMedia().value(), std::vector<std::string>{"b"});
  ASSERT_TRUE(db->DeleteMedia().has_value());  // signing out empties the queue, and these with it
  EXPECT_TRUE(db->GetGoneMedia().value().empty());
}

TEST_F(RunsTest, PartialValidatorsOutliveListingsUntilForgottenOrSignedOut) {
  auto db = open();
  // The quotes belong to the ETag and must be stored with it. The size is 4 << 20, that is 4194304
  // bytes.
  const PartialValidator etag{.Validator = "\"v1-0\"", .Size = 4 << 20};
  const PartialValidator date{.Validator = "Tue, 15 Dec 2026 10:00:00 GMT", .Size = 12};
  ASSERT_TRUE(db->SetPartialValidator("a", date).has_value());
  ASSERT_TRUE(db->SetPartialValidator("b", date).has_value());
  ASSERT_TRUE(db->SetPartialValidator("a", etag).has_value());  // a later answer's replaces it
  // A listing refills the queue; what the partial files were received under stays.
  auto listing = db->BeginListing();
  ASSERT_TRUE(listing.has_value());
  // DeleteMedia of a listing and DeleteMedia of the DB differ: this one clears the way for the new
  // queue and leaves validators alone, the one at the end of the test drops them too. The "b" that
  // is not listed again keeps its validator as well.
  ASSERT_TRUE(listing->DeleteMedia().has_value());
  ASSERT_TRUE(listing->InsertMedia(Media{.ID = "a", .Size = 4 << 20}).has_value());
  ASSERT_TRUE(listing->Commit().has_value());
  EXPECT_EQ(open()->GetPartialValidator("a").value(), etag);
  EXPECT_EQ(db->GetPartialValidator("b").value(), date);
  // An unknown ID gives success with nullopt, so a missing validator is not mistaken for a failed
  // read.
  EXPECT_EQ(db->GetPartialValidator("c").value(), std::nullopt);
  ASSERT_TRUE(db->DeletePartialValidator("b").has_value());
  ASSERT_TRUE(db->DeletePartialValidator("never").has_value());
  EXPECT_EQ(db->GetPartialValidator("b").value(), std::nullopt);
  ASSERT_TRUE(db->DeleteMedia().has_value());  // signing out forgets them with the queue
  EXPECT_EQ(db->GetPartialValidator("a").value(), std::nullopt);
}

TEST_F(RunsTest, ARunsTableOfAnEarlierVersionGainsTheRemovalColumnsAndKeepsItsRuns) {
  ASSERT_EQ(testing::makeEarlierStore(home / ".pixmora.db",
                                      "INSERT INTO runs VALUES(1,1765800000000,1765800100000,'finished','',"
                                      "'/p','/p/r',5,50,5,50,0,0,0,0,5,0,1765800100000,'boot:1:2');"),
            "");
  auto db = open();
  RunSummary earlier = db->GetLastRun().value().value();
  // ID is the first value of the inserted row and Owner the last, so together these fields show
  // that the old columns are still read at their places.
  EXPECT_EQ(std::tie(earlier.ID, earlier.Outcome, earlier.ExportedFiles, earlier.Owner),
            std::make_tuple(int64_t{1}, std::string("finished"), int64_t{5}, std::string("boot:1:2")));
  // Counts added to old rows read as 0 and texts as empty, the same as in a new run that removed
  // nothing.
  EXPECT_EQ(std::tie(earlier.RemovedFiles, earlier.PrunedFiles, earlier.PrunedInto, earlier.PruneHeldBack),
            std::make_tuple(int64_t{0}, int64_t{0}, std::string(), std::string()));

  RunSummary run = sample();
  run.RemovedFiles = 7;
  run.PruneHeldBack = "1 file of this run could not be downloaded";
  run.ID = db->BeginRun(run).value();
  EXPECT_EQ(db->GetLastRun().value(), run);
  // Opened again, the columns are there already.
  db.reset();
  EXPECT_EQ(open()->GetLastRun().value(), run);
}

TEST_F(RunsTest, TheRecordedPathsOfMediaNoLongerListedAreReadAndForgotten) {
  auto db = open();
  auto tx = db->BeginListing().value();
  ASSERT_TRUE(tx.DeleteMedia().has_value());
  // "b" is the one media in the queue, so it is the one whose path must not be reported as
  // unlisted.
  ASSERT_TRUE(tx.InsertMedia(Media{.ID = "b", .DirectoryID = "d", .Filename = "b.jpg", .Size = 1}).has_value());
  ASSERT_TRUE(tx.Commit().has_value());
  for (const char* id : {"c", "a", "b"}) ASSERT_TRUE(db->SetMediaPath(id, std::string("R/") + id).has_value());
  // A different path for the same ID pushes the former one into PreviousPath: "c" is now at R/c2
  // and was at R/c.
  ASSERT_TRUE(db->SetMediaPath("c", "R/c2").has_value());
  // Below another folder (another account's root folder): left out. One
  // whose earlier path was below "R/" is in.
  ASSERT_TRUE(db->SetMediaPath("d", "RX/d").has_value());
  ASSERT_TRUE(db->SetMediaPath("e", "R/e").has_value());
  ASSERT_TRUE(db->SetMediaPath("e", "S/e").has_value());

  std::vector<MediaPath> unlisted;
  auto visit = [&](const MediaPath& path) -> Result<void> {
    unlisted.push_back(path);
    return {};
  };
  // The slash in the prefix matters: "RX/d" begins with "R" but not with "R/".
  ASSERT_TRUE(db->GetUnlistedMediaPaths("R/", visit).has_value());
  // The walk goes by ID and skips the listed "b". "e" now lies at S/e and is reported because its
  // previous path matches.
  EXPECT_EQ(unlisted, (std::vector<MediaPath>{{"a", "R/a", ""}, {"c", "R/c2", "R/c"}, {"e", "S/e", "R/e"}}));

  // The visit may write to the store: forgetting them as it goes.
  unlisted.clear();
  // Each call deletes the row just visited. All three must still be reached, so the deletion may
  // not disturb the walk.
  ASSERT_TRUE(db->GetUnlistedMediaPaths("R/", [&](const MediaPath& path) -> Result<void> {
                  unlisted.push_back(path);
                  return db->DeleteMediaPaths(std::vector<std::string>{path.MediaID});
                }).has_value());
  EXPECT_EQ(unlisted.size(), 3u);
  unlisted.clear();
  ASSERT_TRUE(db->GetUnlistedMediaPaths("R/", visit).has_value());
  EXPECT_TRUE(unlisted.empty());
  ASSERT_TRUE(db->GetUnlistedMediaPaths("RX/", visit).has_value());
  EXPECT_EQ(unlisted, (std::vector<MediaPath>{{"d", "RX/d", ""}}));
  // Listed media were not visited, so their paths outlast the deletions; "a" was visited and reads
  // as nullopt.
  EXPECT_EQ(db->GetMediaPath("b").value(), (MediaPath{"b", "R/b", ""}));
  EXPECT_EQ(db->GetMediaPath("a").value(), std::nullopt);
}

}  // namespace
}  // namespace pixmora
