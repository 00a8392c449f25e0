// A record's JSON, as the page's "stats" events and pixmora-export --json
// carry it.
#include "app/status_json.h"

#include <gtest/gtest.h>

#include <string>

namespace pixmora {
namespace {

// The dumped text is compared whole, so the order of the keys and the form of each number count as
// well as the values. The stage alone decides which keys there are: only the two downloading
// records end in bytesPerSecond and secondsLeft, and the others stop at totalBytes, even when a
// count is 0 or the error is empty.
TEST(StatusJson, TheKeysOfItsStageInOrderWhateverTheRecordHolds) {
  struct Case {
    Status record;
    std::string json;
  };
  // The byte total 9'007'199'254'740'993 is 2^53 + 1, the first whole number a double cannot hold,
  // so it would come out changed if it passed through floating point. An unset speed is written as
  // 0 but an unset SecondsLeft as null. In the second downloading record 4000 bytes are left at
  // 1'600'000 a second, which is 0.0025 seconds. The failed record has its quotes and backslash
  // escaped, while the two UTF-8 bytes of é pass through as they are.
  const Case cases[] = {
      {Status{.Stage = RunStage::Preparing},
       R"({"stage":"preparing","error":"","downloadedFiles":0,"totalFiles":0,"downloadedBytes":0,"totalBytes":0})"},
      {Status{.Stage = RunStage::Preparing, .DownloadedFiles = 4, .TotalFiles = 12},
       R"({"stage":"preparing","error":"","downloadedFiles":4,"totalFiles":12,"downloadedBytes":0,"totalBytes":0})"},
      {Status{.Stage = RunStage::Downloading,
              .DownloadedFiles = 3,
              .TotalFiles = 10,
              .DownloadedBytes = 5'000'000'000,
              .TotalBytes = 9'007'199'254'740'993},
       R"({"stage":"downloading","error":"","downloadedFiles":3,"totalFiles":10,"downloadedBytes":5000000000,)"
       R"("totalBytes":9007199254740993,"bytesPerSecond":0,"secondsLeft":null})"},
      {Status{.Stage = RunStage::Downloading,
              .DownloadedFiles = 3,
              .TotalFiles = 10,
              .DownloadedBytes = 1'000,
              .TotalBytes = 5'000,
              .BytesPerSecond = 1'600'000,
              .SecondsLeft = 0.0025},
       R"({"stage":"downloading","error":"","downloadedFiles":3,"totalFiles":10,"downloadedBytes":1000,)"
       R"("totalBytes":5000,"bytesPerSecond":1600000,"secondsLeft":0.0025})"},
      {Status{.Stage = RunStage::Finished,
              .Error = "2 files could not be downloaded",
              .DownloadedFiles = 10,
              .TotalFiles = 12,
              .DownloadedBytes = 300,
              .TotalBytes = 360},
       R"({"stage":"finished","error":"2 files could not be downloaded","downloadedFiles":10,"totalFiles":12,)"
       R"("downloadedBytes":300,"totalBytes":360})"},
      {Status{.Stage = RunStage::Failed, .Error = "could not download file: \"a\\b\" \xC3\xA9"},
       R"({"stage":"failed","error":"could not download file: \"a\\b\" é","downloadedFiles":0,"totalFiles":0,)"
       R"("downloadedBytes":0,"totalBytes":0})"},
  };
  for (const Case& c : cases) {
    // The cases have no names, so a failure is told apart by the record's own description.
    SCOPED_TRACE(c.record.describe());
    EXPECT_EQ(statusJson(c.record).dump(), c.json);
  }
}

// The run's breakdown as the page's GetLastRun and the "summary" line of
// pixmora-export --json carry it: every counter by name, in this order, and
// the failed files.
TEST(StatusJson, ARunSummaryGivesItsBreakdownAndItsFailures) {
  // The counts fit together as in a real run: 116 exported, 281 present, 1 failed and 2 not found
  // make the 400 listed, and 116 + 281 are the 397 verified. UnverifiableFiles and PruneHeldBack
  // are left unset, to show that they are still written, as 0 and an empty string.
  RunSummary run{.StartedAt = 1000,
                 .EndedAt = 2000,
                 .Outcome = "finished",
                 .Error = "1 file could not be downloaded, 2 are no longer at the service",
                 .Destination = "/home/ada",
                 .RootFolder = "/home/ada/Pixmora Download ada@example.com",
                 .ListedFiles = 400,
                 .ListedBytes = 32'300'000,
                 .ExportedFiles = 116,
                 .ExportedBytes = 13'900'000,
                 .PresentFiles = 281,
                 .PresentBytes = 18'000'000,
                 .FailedFiles = 1,
                 .NotFoundFiles = 2,
                 .VerifiedFiles = 397,
                 .MovedFiles = 3,
                 .MovedBytes = 400'000,
                 .RemovedFiles = 3,
                 .PrunedFiles = 3,
                 .PrunedInto = "/home/ada/Pixmora Removed ada@example.com/2026-12-16"};
  // The failures come after the prune fields and before the moved counts, so a new key put
  // anywhere among them breaks this text. Each failure is given as id, path and reason, in that
  // order.
  EXPECT_EQ(runJson(run, {{"m7", "2019/a.jpg", "md5sum mismatch: x != y"}}).dump(),
            R"({"startedAt":1000,"endedAt":2000,"outcome":"finished","error":"1 file could not be downloaded, 2 are )"
            R"(no longer at the service","destination":"/home/ada","rootFolder":"/home/ada/Pixmora Download )"
            R"(ada@example.com","listedFiles":400,"listedBytes":32300000,"exportedFiles":116,"exportedBytes":13900000,)"
            R"("presentFiles":281,"presentBytes":18000000,"failedFiles":1,"notFoundFiles":2,"verifiedFiles":397,)"
            R"("unverifiableFiles":0,"removedFiles":3,"prunedFiles":3,"prunedInto":"/home/ada/Pixmora Removed )"
            R"(ada@example.com/2026-12-16","pruneHeldBack":"",)"
            R"("failures":[{"id":"m7","path":"2019/a.jpg","reason":"md5sum mismatch: x != y"}],)"
            R"("movedFiles":3,"movedBytes":400000})");
  // Without failures the list is an empty array, so a reader can loop over it without a check. A
  // key left out would fail here too, since operator[] gives null for it.
  EXPECT_EQ(runJson(RunSummary{}, {})["failures"], nlohmann::ordered_json::array());
}

// A run given a media filter tells it last, as stored, with the media it
// left out; one without tells nothing of filters.
TEST(StatusJson, ARunGivenFiltersTellsThemAndWhatTheyLeftOut) {
  RunSummary run{.Outcome = "finished", .ListedFiles = 7};
  // Both keys are absent, not null or 0, for a run that had no filter.
  EXPECT_FALSE(runJson(run, {}).contains("filters"));
  EXPECT_FALSE(runJson(run, {}).contains("filteredFiles"));
  run.Filters = R"({"exclude":["Scans/**"],"only":"photos"})";
  run.FilteredFiles = 12;
  auto json = runJson(run, {});
  // Filters is stored as JSON text but must come out as a nested object. Written as a plain
  // string, it would dump with quotes around it and its inner quotes escaped, and would not match.
  EXPECT_EQ(json["filters"].dump(), run.Filters);
  EXPECT_EQ(json["filteredFiles"], 12);
  EXPECT_TRUE(json.dump().ends_with(R"("failures":[],"movedFiles":0,"movedBytes":0,)"
                                    R"("filters":{"exclude":["Scans/**"],"only":"photos"},)"
                                    R"("filteredFiles":12})"))
      << json.dump();
}

// status --json: the same keys in the same order whatever is known, null
// for what is not, the last run as runJson gives it.
TEST(StatusJson, TheAccountAndTheLastRunInOneObjectWithEveryKeyAlways) {
  EXPECT_EQ(accountStatusJson(AccountStatus{}, std::nullopt, {}).dump(),
            R"({"signedIn":false,"email":"","bytesUsed":null,"files":null,"error":"","lastRun":null})");
  AccountStatus account{.signedIn = true, .email = "ada@example.com", .bytesUsed = 5'000'000'000, .files = 12'345};
  RunSummary run{.StartedAt = 1000, .EndedAt = 2000, .Outcome = "finished", .ListedFiles = 3, .ExportedFiles = 3};
  auto object = accountStatusJson(account, run, {});
  // The first 101 characters reach exactly to the colon after "lastRun", so this pins the order of
  // the account's keys, and the nested run is compared on its own below. A change to the address
  // or the numbers above changes that length.
  EXPECT_EQ(object.dump().substr(0, 101),
            R"({"signedIn":true,"email":"ada@example.com","bytesUsed":5000000000,"files":12345,"error":"","lastRun":)");
  EXPECT_EQ(object["lastRun"], runJson(run, {}));
  // Assigning a whole new AccountStatus drops the earlier bytesUsed and files, so both are null
  // again. Being signed in and having an error can go together.
  account = AccountStatus{.signedIn = true, .email = "ada@example.com", .error = "the service is down"};
  EXPECT_EQ(accountStatusJson(account, std::nullopt, {}).dump(),
            R"({"signedIn":true,"email":"ada@example.com","bytesUsed":null,"files":null,)"
            R"("error":"the service is down","lastRun":null})");
}

}  // namespace
}  // namespace pixmora
