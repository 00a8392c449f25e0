// Checking an export on disk (Verifier), and the export's --checksum.
#include "download/verifier.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "download/report/run_report.h"
#include "download/sync/media_filter.h"
#include "support/service_fixture.h"

namespace pixmora {
namespace {

using devserver::Endpoint;
using devserver::MediaSet;
using testing::ServiceFixture;
namespace fs = std::filesystem;
using Kind = VerifyFinding::Kind;

// Everything one call of verify() gives back. The totals begin as an error, so a report whose run
// never assigned them fails the has_value() checks instead of passing as a run that found nothing.
struct Report {
  Result<VerifyTotals> totals = std::unexpected(Error("not run"));
  std::vector<VerifyFinding> findings;
  int64_t progressCalls = 0;
  VerifyProgress lastProgress;

  // Copies in the order of arrival, so tests can index the result: in an otherwise intact export,
  // problems[0] is the first problem the verifier reported.
  std::vector<VerifyFinding> except(Kind kind) const {
    std::vector<VerifyFinding> others;
    for (const auto& finding : findings) {
      if (finding.kind != kind) others.push_back(finding);
    }
    return others;
  }
};

// Each test starts from a finished export of the whole account. GoogleTest builds a new fixture
// object for each test, so the damage one test does to its files or database is not seen by the
// next.
class VerifyTest : public ::testing::Test {
 protected:
  VerifyTest() {
    f.signIn();
    auto records = f.runExport();
    // An EXPECT, since GoogleTest's ASSERT macros return from the function and cannot be used in a
    // constructor. A failed export is reported here, and the test body still runs.
    EXPECT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  }

  // Builds a new Verifier each time and collects what it reports through the callbacks. A run that
  // fails leaves its error in totals, so callers look at has_value() before they trust the counts.
  Report verify(int readers = 0) {
    Report report;
    Verifier verifier(*f.db, f.services->directories, f.services->api, readers);
    Verifier::Callbacks callbacks{.finding = [&](const VerifyFinding& finding) { report.findings.push_back(finding); },
                                  .progress =
                                      [&](const VerifyProgress& progress) {
                                        ++report.progressCalls;
                                        report.lastProgress = progress;
                                      }};
    report.totals = verifier.run(f.mainCtx, f.destination(), callbacks);
    return report;
  }

  // The exported file of the account's media with this id, and its path
  // relative to the root folder, as the first verification found it.
  std::pair<fs::path, std::string> fileOf(const std::string& id) {
    // Each lookup is a full verification of the export, not a cheap query. Looping over the member
    // of the returned temporary keeps the whole Report alive until the loop ends.
    for (const auto& finding : verify().findings) {
      if (finding.mediaID == id) return {f.rootFolder() / finding.path, finding.path};
    }
    ADD_FAILURE() << "no media " << id;
    return {};
  }

  // The id of the `nth` media of the account with some bytes to change.
  std::string sizable(size_t nth) {
    for (const auto& media : f.server.account().media()) {
      // The count starts at zero and goes down only for media of 16 bytes or more, because the
      // size is tested first. With nth = 2, the first two such media bring it to 0 and the third
      // is returned. The minimum also leaves room for tests that overwrite bytes in the middle
      // without making the file longer.
      if (media.size >= 16 && nth-- == 0) return media.id;
    }
    ADD_FAILURE() << "too few media with bytes";
    return "";
  }

  ServiceFixture f;
};

// Run with one reader and with three: the number of readers must change neither the counts nor the
// order in which findings arrive.
TEST_F(VerifyTest, AFinishedExportIsAllVerifiedInQueueOrder) {
  const auto& account = f.server.account();
  const int64_t n = static_cast<int64_t>(account.media().size());
  for (int readers : {1, 3}) {
    Report report = verify(readers);
    ASSERT_TRUE(report.totals.has_value()) << report.totals.error().message();
    const VerifyTotals& totals = *report.totals;
    EXPECT_TRUE(totals.ok());
    EXPECT_EQ(totals.files, n);
    EXPECT_EQ(totals.bytes, static_cast<int64_t>(account.totalBytes()));
    EXPECT_EQ(totals.verified, n);
    // Sizes alone would not prove the sums: to call a file verified, the verifier has to read all
    // its bytes.
    EXPECT_EQ(totals.readBytes, totals.bytes);
    EXPECT_EQ(totals.missing + totals.wrongSize + totals.wrongMD5 + totals.unverifiable + totals.leftovers, 0);
    ASSERT_EQ(report.findings.size(), static_cast<size_t>(n));
    // Queue order: ids as texts, every file where the export put it.
    auto files = f.exportedFiles();
    std::string previous;
    for (const auto& finding : report.findings) {
      EXPECT_EQ(finding.kind, Kind::Verified) << finding.path;
      // Compared as texts, "10" comes before "2". The comparison is strict, so a media reported
      // twice fails here too.
      EXPECT_LT(previous, finding.mediaID);
      previous = finding.mediaID;
      // Findings name files from the root folder, while exportedFiles() names them from the
      // destination above it, so the path is rebased before the lookup.
      fs::path relative = fs::relative(f.rootFolder() / finding.path, f.destination());
      EXPECT_TRUE(files.contains(relative.string())) << finding.path;
      EXPECT_EQ(finding.actualMD5.size(), 32u);
    }
    // One progress call for each file, and the last one carries the full sums.
    EXPECT_EQ(report.progressCalls, n);
    EXPECT_EQ(report.lastProgress.files, n);
    EXPECT_EQ(report.lastProgress.bytes, totals.bytes);
  }
}

TEST_F(VerifyTest, OneChangedByteIsAWrongMD5) {
  const std::string id = sizable(0);
  auto [path, relative] = fileOf(id);
  {
    // Opening for both reading and writing keeps the content, where writing alone would truncate
    // it. The size must stay right, or the finding would be WrongSize and not WrongMD5. The block
    // closes the file, so the byte is on disk before the verification reads it.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    char byte = 0;
    file.seekg(0);
    file.get(byte);
    // A file stream needs a seek between a read and a write, and this one also goes back to the
    // byte just read.
    file.seekp(0);
    // Flipping the lowest bit gives a different byte whatever was there: 0x41 becomes 0x40. A
    // fixed value could equal the old one and change nothing.
    file.put(static_cast<char>(byte ^ 0x01));
  }
  Report report = verify();
  ASSERT_TRUE(report.totals.has_value());
  EXPECT_FALSE(report.totals->ok());
  EXPECT_EQ(report.totals->wrongMD5, 1);
  auto problems = report.except(Kind::Verified);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].kind, Kind::WrongMD5);
  EXPECT_EQ(problems[0].mediaID, id);
  EXPECT_EQ(problems[0].path, relative);
  EXPECT_NE(problems[0].actualMD5, problems[0].expectedMD5);
}

TEST_F(VerifyTest, RemovedTruncatedAndStrayFilesAreAllFound) {
  auto [removed, removedRelative] = fileOf("3");
  auto [cut, cutRelative] = fileOf("5");
  ASSERT_TRUE(fs::remove(removed));
  // One byte more is enough to make the size wrong.
  fs::resize_file(cut, fs::file_size(cut) + 1);
  std::ofstream(f.rootFolder() / "stray.txt") << "not from the account";
  fs::create_directories(f.rootFolder() / "new folder");
  std::ofstream(f.rootFolder() / "new folder" / "IMG 9.jpg+partial") << "cut";

  Report report = verify();
  ASSERT_TRUE(report.totals.has_value());
  const VerifyTotals& totals = *report.totals;
  EXPECT_FALSE(totals.ok());
  // A partial file counts twice: stray.txt and the +partial file make two leftovers, and one of
  // those is also the single partial.
  EXPECT_EQ(std::tie(totals.missing, totals.wrongSize, totals.leftovers, totals.partials), std::make_tuple(1, 1, 2, 1));
  auto problems = report.except(Kind::Verified);
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_EQ(problems[0].kind, Kind::Missing);
  EXPECT_EQ(problems[0].path, removedRelative);
  EXPECT_EQ(problems[1].kind, Kind::WrongSize);
  EXPECT_EQ(problems[1].path, cutRelative);
  EXPECT_EQ(problems[1].actualSize, problems[1].expectedSize + 1);
  // Leftovers come last, sorted.
  EXPECT_EQ(problems[2].kind, Kind::Partial);
  // Sorted by path, not by kind: "new folder/..." comes before "stray.txt".
  EXPECT_EQ(problems[2].path, "new folder/IMG 9.jpg+partial");
  EXPECT_EQ(problems[2].actualSize, 3);
  EXPECT_EQ(problems[3].kind, Kind::Leftover);
  EXPECT_EQ(problems[3].path, "stray.txt");
  EXPECT_EQ(problems[3].mediaID, "");
}

TEST_F(VerifyTest, MediaWithoutASumAreUnverifiableButComplete) {
  devserver::Faults faults;
  faults.md5Absent = MediaSet::of({"2", "7"});
  f.server.setFaults(faults);
  ASSERT_EQ(f.runExport().back().Stage, RunStage::Finished);  // lists again, without their sums
  Report report = verify();
  ASSERT_TRUE(report.totals.has_value());
  // A media without a sum is counted apart but does not spoil the verdict, unlike a missing or
  // wrong file.
  EXPECT_TRUE(report.totals->ok());
  EXPECT_EQ(report.totals->unverifiable, 2);
  auto problems = report.except(Kind::Verified);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].mediaID, "2");
  EXPECT_EQ(problems[1].mediaID, "7");
}

TEST_F(VerifyTest, A404KeepsTheFileAlreadyExportedAndIsNoLongerAtTheService) {
  // Listed anew with another size, and its download answered 404.
  const std::string id = sizable(2);
  auto [path, relative] = fileOf(id);
  const std::string bytes = testing::readText(path);
  devserver::Faults faults;
  // The two faults work together: the new size no longer matches the file on disk, so the run asks
  // for it again, and that request is answered 404.
  faults.sizeWrong = MediaSet::of({id});
  faults.missing = MediaSet::of({id});
  f.server.setFaults(faults);
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_EQ(records.back().Error, "1 file is no longer at the service");
  EXPECT_EQ(testing::readText(path), bytes);  // byte for byte
  EXPECT_FALSE(fs::exists(path.string() + "+partial"));
  auto run = lastRunOf(*f.db);
  // Two layers: the outer value says the database could be read, the inner one that it holds a
  // run.
  ASSERT_TRUE(run.has_value() && run->has_value());
  EXPECT_EQ((*run)->NotFoundFiles, 1);
  EXPECT_EQ((*run)->Error, "1 file is no longer at the service");
  EXPECT_EQ(f.db->GetGoneMedia().value(), std::vector<std::string>{id});
  EXPECT_NE(testing::readText(f.home / "test.log").find("File not found: "), std::string::npos);

  Report report = verify();
  ASSERT_TRUE(report.totals.has_value());
  // The file is intact on disk, yet the verdict is negative. It is counted only under
  // noLongerAtService, although its size differs from the listed one.
  EXPECT_FALSE(report.totals->ok());
  EXPECT_EQ(report.totals->noLongerAtService, 1);
  EXPECT_EQ(report.totals->missing + report.totals->wrongSize + report.totals->wrongMD5, 0);
  auto problems = report.except(Kind::Verified);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].kind, Kind::NoLongerAtService);
  EXPECT_EQ(problems[0].mediaID, id);
  EXPECT_EQ(problems[0].path, relative);
  EXPECT_TRUE(problems[0].onDisk);
  EXPECT_EQ(problems[0].actualSize, static_cast<int64_t>(bytes.size()));
  // The sizeWrong fault lists a media 1000 bytes larger than it is: a file of 500 bytes is
  // expected to have 1500.
  EXPECT_EQ(problems[0].expectedSize, static_cast<int64_t>(bytes.size()) + 1000);

  // Once the service gives it again, it is an ordinary media.
  f.server.setFaults({});
  ASSERT_EQ(f.runExport().back().Error, "");
  EXPECT_TRUE(f.db->GetGoneMedia().value().empty());
  EXPECT_TRUE(verify().totals->ok());
}

TEST_F(VerifyTest, WhatItCannotWorkWithIsAnError) {
  f.server.clearLog();
  {
    // A child is cancelled, not mainCtx itself, which the verify() calls below still use.
    Context cancelled = f.mainCtx.child();
    cancelled.cancel();
    Verifier verifier(*f.db, f.services->directories, f.services->api);
    auto totals = verifier.run(cancelled, f.destination(), {});
    ASSERT_FALSE(totals.has_value());
    EXPECT_EQ(totals.error().message(), "context canceled");
  }
  ASSERT_TRUE(f.db->DeleteMedia().has_value());
  EXPECT_EQ(verify().totals.error().message(), "the export queue is empty: there is no listing to verify against");
  // The queue is still empty here, so this message also shows that the sign-in is checked before
  // the queue.
  ASSERT_TRUE(f.db->SetCredentials(std::nullopt).has_value());
  EXPECT_EQ(verify().totals.error().message(), "not signed in");
}

TEST_F(VerifyTest, ChecksumRepairsTheChangedFileAndNothingElse) {
  const std::string id = sizable(1);
  auto [path, relative] = fileOf(id);
  // Taken before the repair and compared at the end: an unchanged write time shows that an intact
  // file was not written again.
  auto before = fs::last_write_time(f.rootFolder() / fileOf("1").second);
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // Two bytes are overwritten from the middle on: offsets 8 and 9 in a file of 16. The size
    // stays the same, which is what lets the plain export below pass over the damage.
    file.seekp(static_cast<std::streamoff>(fs::file_size(path) / 2));
    file.put('\x7f');
    file.put('\x00');
  }
  ASSERT_FALSE(verify().totals->ok());

  // Without checksums the size vouches for it: nothing is fetched.
  f.server.clearLog();
  ASSERT_EQ(f.runExport().back().Stage, RunStage::Finished);
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 0u);
  ASSERT_FALSE(verify().totals->ok());

  f.server.clearLog();
  f.manager->Stop();
  auto stream = f.manager->Start(f.destination(), ExportOptions{.checksum = true});
  ASSERT_NE(stream, nullptr);
  auto records = ServiceFixture::drain(*stream);
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_EQ(f.server.countRequests(Endpoint::Download), 1u);
  auto logged = f.server.requestLog();
  const auto& media = f.server.account().media();
  auto changed = std::ranges::find_if(media, [&](const auto& m) { return m.id == id; });
  // The count above shows a single download, and this one shows that it was for the changed file.
  // The log holds only the path of a request, so it is matched against the end of the full URL.
  EXPECT_EQ(std::ranges::count_if(logged,
                                  [&](const auto& request) {
                                    return request.endpoint == Endpoint::Download &&
                                           f.server.downloadUrl(*changed).ends_with(request.path);
                                  }),
            1);
  Report report = verify();
  EXPECT_TRUE(report.totals->ok());
  EXPECT_EQ(report.except(Kind::Verified).size(), 0u);
  EXPECT_EQ(fs::last_write_time(f.rootFolder() / fileOf("1").second), before);
}

// verify DEST judges DEST: by the filters of the export made into it, not
// by whatever export ran last elsewhere; a filter that kept nothing proves
// nothing; a folder no export went into is compared with the whole account.
TEST_F(VerifyTest, EachDestinationIsJudgedByItsOwnExport) {
  const auto all = static_cast<int64_t>(f.server.account().media().size());
  // A second export, into another folder, with a filter that keeps nothing.
  const std::string elsewhere = (f.exportDir.path() / "elsewhere").string();
  fs::create_directories(elsewhere);
  MediaFilter none;
  ASSERT_TRUE(none.include("No such folder/**").has_value());
  f.manager->Stop();
  auto stream = f.manager->Start(elsewhere, ExportOptions{.filter = none});
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(ServiceFixture::drain(*stream).back().Stage, RunStage::Finished);

  // One Verifier serves all three folders, so what differs between the results comes from the
  // destination passed to run(). The filtered export ran last, yet the first folder must still be
  // judged against every media.
  Verifier verifier(*f.db, f.services->directories, f.services->api);
  auto first = verifier.run(f.mainCtx, f.destination(), {});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(std::tie(first->files, first->verified), std::make_tuple(all, all));
  EXPECT_TRUE(first->exportRecorded);
  EXPECT_TRUE(first->ok());

  auto filtered = verifier.run(f.mainCtx, elsewhere, {});
  ASSERT_TRUE(filtered.has_value()) << filtered.error().message();
  EXPECT_EQ(filtered->files, 0);
  EXPECT_TRUE(filtered->checkedNothing());
  // No file was missing or wrong, but none was checked either, and that must not count as success.
  EXPECT_FALSE(filtered->ok());

  const std::string fresh = (f.exportDir.path() / "fresh").string();
  fs::create_directories(fresh);
  auto unknown = verifier.run(f.mainCtx, fresh, {});
  ASSERT_TRUE(unknown.has_value()) << unknown.error().message();
  EXPECT_FALSE(unknown->exportRecorded);
  // With no export recorded for the folder, nothing narrows the listing, so every media of the
  // account is expected and reported missing.
  EXPECT_EQ(std::tie(unknown->files, unknown->missing), std::make_tuple(all, all));
  EXPECT_FALSE(unknown->ok());
}

}  // namespace
}  // namespace pixmora
