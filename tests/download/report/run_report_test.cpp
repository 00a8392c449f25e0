// The store's summary of export runs: RunReport on its own, and as the
// export run keeps it.
#include "download/report/run_report.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/service_fixture.h"

namespace pixmora {
namespace {

using devserver::MediaSet;
using testing::ServiceFixture;
using testing::TempDir;
namespace fs = std::filesystem;

class RunReportTest : public ::testing::Test {
 protected:
  RunReportTest() {
    // The result is dereferenced unchecked: a store that does not open is no case of these tests.
    db = std::move(*DB::NewDB(Settings::databaseUri(home.path().string())));
    EXPECT_TRUE(db->CreateTables().has_value());
  }
  // lastRunOf also judges whether the run's process still lives, while GetLastRun gives the row as
  // stored. The tests below use the difference.
  RunSummary last() {
    auto run = lastRunOf(*db);
    EXPECT_TRUE(run.has_value());
    EXPECT_TRUE(run->has_value());
    return run->value_or(RunSummary{});
  }

  // Declared first because the logger's path is built from it. Members are destroyed in reverse
  // order, so the store and the logger go before their directory.
  TempDir home;
  Logger logger{(home / "test.log").string(), LogLevel::Trace};
  std::unique_ptr<DB> db;
};

TEST_F(RunReportTest, CountsEachKindOfFileAndKeepsFailuresRelativeToTheRoot) {
  const Media withSum{.ID = "a", .Size = 10, .MD5Sum = "00112233445566778899aabbccddeeff"};
  const Media withoutSum{.ID = "b", .Size = 20};
  {
    // The run is in the store as soon as the report is constructed, before anything was listed, so
    // even a run that dies early leaves a trace.
    RunReport report(*db, logger, "/dest");
    RunSummary started = last();
    EXPECT_EQ(started.Outcome, "running");
    EXPECT_EQ(started.EndedAt, 0);
    EXPECT_EQ(started.Destination, "/dest");
    EXPECT_GT(started.StartedAt, 0);

    report.listed(6, 1000, "/dest/Pixmora Download ada@example.com");
    report.fileDone(FileOutcome::Downloaded, withSum);
    report.fileDone(FileOutcome::Downloaded, withoutSum);
    report.fileDone(FileOutcome::Present, withSum);
    report.fileDone(FileOutcome::NotFound, withSum);
    report.fileFailed(Media{.ID = "m9"}, "/dest/Pixmora Download ada@example.com/2019/IMG 1.jpg",
                      "md5sum mismatch: x != y");
    report.end(Status{.Stage = RunStage::Finished, .Error = RunReport::failedFilesError(1)}, Context::background());
  }
  RunSummary run = last();
  EXPECT_EQ(run.Outcome, "finished");
  EXPECT_EQ(run.Error, "1 file could not be downloaded");
  EXPECT_GE(run.EndedAt, run.StartedAt);
  EXPECT_EQ(run.RootFolder, "/dest/Pixmora Download ada@example.com");
  // The listed numbers are kept as given. Only 5 files end in this test, and the 6 is not derived
  // from them.
  EXPECT_EQ(std::tie(run.ListedFiles, run.ListedBytes), std::make_tuple(6, 1000));
  // Bytes come from each media's Size: 10 + 20 for the two downloads.
  EXPECT_EQ(std::tie(run.ExportedFiles, run.ExportedBytes), std::make_tuple(2, 30));
  EXPECT_EQ(std::tie(run.PresentFiles, run.PresentBytes), std::make_tuple(1, 10));
  EXPECT_EQ(run.NotFoundFiles, 1);
  EXPECT_EQ(run.FailedFiles, 1);
  // The downloaded and the present file with a sum. The one not found has a sum too but counts
  // neither as verified nor as unverifiable, as there is no file to check.
  EXPECT_EQ(run.VerifiedFiles, 2);
  EXPECT_EQ(run.UnverifiableFiles, 1);
  EXPECT_EQ(db->GetRunFailures(run.ID, 100).value(),
            (std::vector<RunFailure>{{"m9", "2019/IMG 1.jpg", "md5sum mismatch: x != y"}}));
  // No failures give an empty text, so the final record of a good run carries no error.
  EXPECT_EQ(RunReport::failedFilesError(0), "");
}

// The final record's words, with the noun and verb that go with each count.
TEST(RunReportWords, TheFinishedErrorAgreesWithItsCounts) {
  // The noun stands only in the first part of the sentence, whichever that is; a second part has
  // just its number and "is" or "are".
  const struct {
    int64_t failed, notFound;
    const char* text;
  } cases[] = {
      {0, 0, ""},
      {1, 0, "1 file could not be downloaded"},
      {3, 0, "3 files could not be downloaded"},
      {0, 1, "1 file is no longer at the service"},
      {0, 2, "2 files are no longer at the service"},
      {1, 1, "1 file could not be downloaded, 1 is no longer at the service"},
      {3, 2, "3 files could not be downloaded, 2 are no longer at the service"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunReport::finishedError(c.failed, c.notFound), c.text) << c.failed << " " << c.notFound;
  }
}

TEST_F(RunReportTest, TheFinalRecordAndTheContextDecideTheOutcome) {
  // A child is cancelled, so that the background context the other cases use stays live.
  Context cancelled = Context::background().child();
  cancelled.cancel();
  struct Case {
    Status record;
    Context ctx;
    std::string outcome;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.Stage = RunStage::Finished}, Context::background(), "finished", ""},
      {{.Stage = RunStage::Failed, .Error = "could not download media: boom"},
       Context::background(),
       "failed",
       "could not download media: boom"},
      {{.Stage = RunStage::Failed, .Error = "could not download media: context canceled"}, cancelled, "stopped", ""},
  };
  for (const Case& c : cases) {
    RunReport report(*db, logger, "/dest");
    report.end(c.record, c.ctx);
    // Were this one to count, the failed and the stopped case would read "finished".
    report.end(Status{.Stage = RunStage::Finished}, Context::background());  // only the first end counts
    RunSummary run = last();
    // The third case has a Failed record like the second, but its context is cancelled: that makes
    // it "stopped" and drops the error, since a stop asked for is no failure.
    EXPECT_EQ(run.Outcome, c.outcome) << c.record.Error;
    EXPECT_EQ(run.Error, c.error) << c.record.Error;
    EXPECT_GT(run.EndedAt, 0);
  }
  { RunReport dropped(*db, logger, "/dest"); }
  // A report destroyed without end() closes its run as stopped, so leaving a scope early does not
  // leave the run "running".
  EXPECT_EQ(last().Outcome, "stopped");
}

TEST_F(RunReportTest, ARunWhoseProcessDiedReadsInterrupted) {
  // A child begins a run and dies without ending it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens its own connection instead of sharing the parent's across the fork.
    auto db2 = DB::NewDB(Settings::databaseUri(home.path().string()));
    RunSummary run{.StartedAt = 1000, .Outcome = "running", .UpdatedAt = 5000, .Owner = thisProcessOwner()};
    ::_exit(db2 && (*db2)->BeginRun(run) ? 0 : 1);
  }
  int status = 0;
  // Waiting also reaps the child. Until then its process id would still be taken, though the
  // process has ended.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  RunSummary run = last();
  EXPECT_EQ(run.Outcome, "interrupted");
  // Nobody wrote an end, so the time of the last update, 5000, stands in for it.
  EXPECT_EQ(run.EndedAt, 5000);
  EXPECT_EQ(db->GetLastRun().value()->Outcome, "running");  // as stored

  // One of this very process is still going.
  RunReport going(*db, logger, "/dest");
  EXPECT_EQ(last().Outcome, "running");
  EXPECT_TRUE(ownerIsAlive(thisProcessOwner()));
  // An owner text that cannot be read counts as not alive and raises no error.
  for (const char* owner : {"", "x", "boot:1:", "boot:notanumber:5"}) {
    EXPECT_FALSE(ownerIsAlive(owner)) << owner;
  }
}

TEST_F(RunReportTest, CountersReachTheStoreEveryThousandFilesAndWhenNoFileEnds) {
  const Media row{.ID = "a", .Size = 10, .MD5Sum = "00112233445566778899aabbccddeeff"};
  RunReport report(*db, logger, "/dest");
  report.listed(5000, 50000, "/dest/root");
  // However fast files end, the store is never more than 1,000 behind.
  for (int done = 1; done <= 2500; ++done) {
    report.fileDone(FileOutcome::Downloaded, row);
    if (done % 500 == 0) {
      // The bound starts to bite at 1000 files, where at least 1 must be stored; at 2500 it is
      // 1501. More may be stored, as the counters are also written at other times.
      EXPECT_GE(db->GetLastRun().value()->ExportedFiles, done - 999) << done;
    }
  }
  // A file that ends when none follows (the last before a long video)
  // reaches the store too, without the run ending.
  report.fileDone(FileOutcome::Present, row);
  RunSummary stored;
  // Up to 600 waits of 100 ms, a minute in all, ending as soon as the count shows. The loop makes
  // no call on the report, so the write has to come without one.
  for (int polls = 0; polls < 600; ++polls) {
    stored = *db->GetLastRun().value();
    if (stored.PresentFiles == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(stored.Outcome, "running");
  // The late write brings the downloads up to date too, from wherever the last one had left them
  // to 2500.
  EXPECT_EQ(std::tie(stored.ExportedFiles, stored.PresentFiles), std::make_tuple(2500, 1));
}

// The export run keeps its summary.
class RunSummaryTest : public ::testing::Test {
 protected:
  RunSummaryTest() { f.signIn(); }
  RunSummary last() {
    auto run = lastRunOf(*f.db);
    EXPECT_TRUE(run.has_value() && run->has_value());
    // With no run to read, the checks above fail and an empty summary is returned, so the test
    // goes on to its own checks.
    return run.value_or(std::nullopt).value_or(RunSummary{});
  }
  ServiceFixture f{testing::smallAccount(10, 4)};
};

TEST_F(RunSummaryTest, FinishedThenAgainWithEverythingPresent) {
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  const auto& account = f.server.account();
  const int64_t n = static_cast<int64_t>(account.media().size());
  const int64_t bytes = static_cast<int64_t>(account.totalBytes());
  RunSummary first = last();
  EXPECT_EQ(first.Outcome, "finished");
  EXPECT_EQ(first.Error, "");
  EXPECT_EQ(first.Destination, f.destination());
  EXPECT_EQ(first.RootFolder, f.rootFolder().string());
  EXPECT_EQ(std::tie(first.ListedFiles, first.ListedBytes), std::tie(n, bytes));
  EXPECT_EQ(std::tie(first.ExportedFiles, first.ExportedBytes), std::tie(n, bytes));
  EXPECT_EQ(first.PresentFiles, 0);
  // The sum is checked, not its parts: each exported file is in exactly one of the two counts.
  EXPECT_EQ(first.VerifiedFiles + first.UnverifiableFiles, n);
  EXPECT_EQ(first.FailedFiles + first.NotFoundFiles, 0);

  ASSERT_EQ(f.runExport().back().Stage, RunStage::Finished);
  RunSummary second = last();
  // A second run adds a row of its own and leaves the first one's numbers alone.
  EXPECT_GT(second.ID, first.ID);
  EXPECT_EQ(second.ExportedFiles, 0);
  EXPECT_EQ(std::tie(second.PresentFiles, second.PresentBytes), std::tie(n, bytes));
  EXPECT_EQ(second.VerifiedFiles, n);
}

TEST_F(RunSummaryTest, NotFoundAndUnverifiableFilesAreCounted) {
  devserver::Faults faults;
  faults.missing = MediaSet::of({"2"});
  faults.md5Absent = MediaSet::of({"3", "4"});
  f.server.setFaults(faults);
  ASSERT_EQ(f.runExport().back().Stage, RunStage::Finished);
  RunSummary run = last();
  EXPECT_EQ(run.Outcome, "finished");
  EXPECT_EQ(run.NotFoundFiles, 1);
  EXPECT_EQ(run.ExportedFiles, 9);
  EXPECT_EQ(run.UnverifiableFiles, 2);
  // Of 10 media, 2 is not found and 3 and 4 have no sum: 9 are exported, 7 of them verified. None
  // of this keeps the run from finishing.
  EXPECT_EQ(run.VerifiedFiles, 7);
}

TEST_F(RunSummaryTest, FailedRunKeepsItsMessage) {
  devserver::Faults faults;
  faults.endpoints.push_back(
      devserver::EndpointFault{.endpoint = devserver::Endpoint::Media, .status = 403, .skip = 1});
  f.server.setFaults(faults);
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, RunStage::Failed);
  RunSummary run = last();
  EXPECT_EQ(run.Outcome, "failed");
  EXPECT_EQ(run.Error, records.back().Error);
  EXPECT_TRUE(run.Error.starts_with("could not download media: ")) << run.Error;
  EXPECT_GT(run.EndedAt, 0);
  // The root folder is recorded together with the listed totals, which a failed listing does not
  // reach.
  EXPECT_EQ(run.RootFolder, "");  // it never got that far
}

TEST_F(RunSummaryTest, StoppedRunReadsStopped) {
  devserver::Faults faults;
  // Slows the downloads down, so that the run is still going when Stop is called.
  faults.rateLimit = 64 * 1024;
  f.server.setFaults(faults);
  auto stream = f.manager->Start(f.destination());
  ASSERT_NE(stream, nullptr);
  // Waits until bytes have arrived: a stop before that would test a run that is still listing.
  while (auto record = stream->take()) {
    if (record->Stage == RunStage::Downloading && record->DownloadedBytes > 0) break;
  }
  EXPECT_EQ(last().Outcome, "running");
  f.manager->Stop();
  ServiceFixture::drain(*stream);
  // Without the join, the read below could come before the run's end is stored and still find
  // "running".
  f.services.reset();  // joins the run task: its summary is written
  RunSummary run = last();
  EXPECT_EQ(run.Outcome, "stopped");
  EXPECT_EQ(run.Error, "");
  EXPECT_GT(run.EndedAt, 0);
}

}  // namespace
}  // namespace pixmora
