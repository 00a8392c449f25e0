// An export with folder and kind filters against the stand-in service, and
// the check of what it made.
#include <gtest/gtest.h>

#include <set>

#include "download/sync/media_filter.h"
#include "download/report/run_report.h"
#include "download/verifier.h"
#include "support/service_fixture.h"

namespace pixmora {
namespace {

using devserver::Endpoint;
using testing::ServiceFixture;
namespace fs = std::filesystem;
using Ids = std::set<std::string>;

// root: 1 top.jpg
//   Trips: 2 trip.jpg, 8 "same name" (a video), 9 "same name"
//     2019: 3 beach.jpg, 4 beach.mp4 (a video)
//   Scans: 5 scan1.jpg
//     Old: 6 scan2.jpg
//   "AC/DC": 7 live.mp4 (a video)
devserver::Options filterAccount() {
  devserver::Options options;
  options.pageSize = 3;
  options.account.directories = {
      {.id = "d0", .name = "root", .parentId = ""},   {.id = "d1", .name = "Trips", .parentId = "d0"},
      {.id = "d2", .name = "2019", .parentId = "d1"}, {.id = "d3", .name = "Scans", .parentId = "d0"},
      {.id = "d4", .name = "Old", .parentId = "d3"},  {.id = "d5", .name = "AC/DC", .parentId = "d0"},
  };
  options.account.media = {
      {.id = "1", .directoryId = "d0", .filename = "top.jpg", .size = 101, .video = false},
      {.id = "2", .directoryId = "d1", .filename = "trip.jpg", .size = 202, .video = false},
      {.id = "3", .directoryId = "d2", .filename = "beach.jpg", .size = 303, .video = false},
      {.id = "4", .directoryId = "d2", .filename = "beach.mp4", .size = 404, .video = true},
      {.id = "5", .directoryId = "d3", .filename = "scan1.jpg", .size = 505, .video = false},
      {.id = "6", .directoryId = "d4", .filename = "scan2.jpg", .size = 606, .video = false},
      {.id = "7", .directoryId = "d5", .filename = "live.mp4", .size = 707, .video = true},
      {.id = "8", .directoryId = "d1", .filename = "same name", .size = 808, .video = true},
      {.id = "9", .directoryId = "d1", .filename = "same name", .size = 909, .video = false},
  };
  return options;
}

struct FilterRun {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::string only;
  Ids kept;
};

MediaFilter filterOf(const FilterRun& c) {
  MediaFilter filter;
  for (const auto& path : c.include) EXPECT_TRUE(filter.include(path).has_value()) << path;
  for (const auto& path : c.exclude) EXPECT_TRUE(filter.exclude(path).has_value()) << path;
  if (!c.only.empty()) {
    EXPECT_TRUE(filter.only(c.only).has_value());
  }
  return filter;
}

// The account above, signed in, with what a test asks of it.
struct FilteredExport {
  FilteredExport() : f(filterAccount()) { f.signIn(); }

  std::vector<Status> run(const MediaFilter& filter) {
    f.server.clearLog();
    return f.runExport(ExportOptions{.filter = filter});
  }

  // The media whose bytes the service was asked for since the log was cleared.
  Ids downloaded() const {
    Ids ids;
    for (const auto& request : f.server.requestLog()) {
      if (request.endpoint == Endpoint::Download) ids.insert(request.path.substr(request.path.rfind('/') + 1));
    }
    return ids;
  }

  // The media below the destination, by the file each one's name gives.
  Ids onDisk() const {
    static const std::map<std::string, std::string> kFiles = {
        {"top.jpg", "1"},
        {"Trips/trip.jpg", "2"},
        {"Trips/2019/beach.jpg", "3"},
        {"Trips/2019/beach.mp4", "4"},
        {"Scans/scan1.jpg", "5"},
        {"Scans/Old/scan2.jpg", "6"},
        {"AC%2FDC/live.mp4", "7"},
        {"Trips/same name", "8"},
        {"Trips/same name (9)", "9"},
    };
    const std::string root = "Pixmora Download " + f.server.email() + "/";
    Ids ids;
    for (const auto& [path, size] : f.exportedFiles()) {
      auto known = path.starts_with(root) ? kFiles.find(path.substr(root.size())) : kFiles.end();
      EXPECT_NE(known, kFiles.end()) << "a file no media accounts for: " << path;
      if (known != kFiles.end()) ids.insert(known->second);
    }
    return ids;
  }

  struct Checked {
    VerifyTotals totals;
    Ids found;  // media the verification looked at
    std::vector<VerifyFinding> problems;
  };
  Checked verify() {
    Checked checked;
    Verifier verifier(*f.db, f.services->directories, f.services->api);
    auto totals = verifier.run(f.mainCtx, f.destination(),
                               {.finding =
                                    [&](const VerifyFinding& finding) {
                                      if (!finding.mediaID.empty()) checked.found.insert(finding.mediaID);
                                      if (finding.kind != VerifyFinding::Kind::Verified) {
                                        checked.problems.push_back(finding);
                                      }
                                    },
                                .progress = {}});
    EXPECT_TRUE(totals.has_value()) << totals.error().message();
    if (totals) checked.totals = *totals;
    return checked;
  }

  int64_t sizeOf(const Ids& ids) const {
    int64_t bytes = 0;
    for (const auto& media : f.server.account().media()) {
      if (ids.contains(media.id)) bytes += static_cast<int64_t>(media.size);
    }
    return bytes;
  }

  ServiceFixture f;
};

const FilterRun kRuns[] = {
    {{}, {"Scans/**"}, "", {"1", "2", "3", "4", "7", "8", "9"}},
    {{}, {"Scans"}, "", {"1", "2", "3", "4", "6", "7", "8", "9"}},
    {{}, {"Scans/**", "AC\\/DC"}, "", {"1", "2", "3", "4", "8", "9"}},
    {{"Trips/**"}, {}, "", {"2", "3", "4", "8", "9"}},
    {{"Trips/**"}, {"Trips/2019"}, "", {"2", "8", "9"}},
    {{"Trips", "Scans/Old"}, {}, "", {"2", "6", "8", "9"}},
    {{}, {}, "videos", {"4", "7", "8"}},
    {{"Trips/**"}, {}, "photos", {"2", "3", "9"}},
    {{"Nowhere"}, {}, "", {}},
};

// Each filter on a fresh account: only the media it keeps are fetched, the
// run's totals count only them and nothing counts as failed or missing; the
// summary keeps the filter, and checking the export afterwards passes
// without looking for the media left out.
TEST(FilteredExport, OnlyTheKeptMediaAreFetchedCountedAndVerified) {
  for (const FilterRun& c : kRuns) {
    FilteredExport e;
    MediaFilter filter = filterOf(c);
    SCOPED_TRACE(filter.describe());
    auto records = e.run(filter);
    ASSERT_GE(records.size(), 2u);
    const Status& finished = records.back();
    EXPECT_EQ(finished.Stage, RunStage::Finished) << finished.Error;
    EXPECT_EQ(finished.Error, "");
    const int64_t files = static_cast<int64_t>(c.kept.size());
    EXPECT_EQ(finished.DownloadedFiles, files);
    EXPECT_EQ(finished.TotalFiles, files);
    EXPECT_EQ(finished.DownloadedBytes, e.sizeOf(c.kept));
    EXPECT_EQ(finished.TotalBytes, e.sizeOf(c.kept));
    for (const Status& record : records) {
      if (record.Stage == RunStage::Downloading) {
        EXPECT_EQ(record.TotalFiles, files);
      }
    }
    EXPECT_EQ(e.downloaded(), c.kept);
    EXPECT_EQ(e.onDisk(), c.kept);

    auto summary = lastRunOf(*e.f.db).value();
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->Filters, filter.toJson());
    EXPECT_EQ(summary->ListedFiles, files);
    EXPECT_EQ(summary->ListedBytes, e.sizeOf(c.kept));
    EXPECT_EQ(summary->ExportedFiles, files);
    EXPECT_EQ(summary->FilteredFiles, 9 - files);
    EXPECT_EQ(summary->FailedFiles + summary->NotFoundFiles, 0);

    auto checked = e.verify();
    // A filter that kept nothing leaves nothing checked: no proof of a
    // complete export while the account holds media.
    EXPECT_EQ(checked.totals.ok(), files > 0);
    EXPECT_EQ(checked.totals.checkedNothing(), files == 0);
    EXPECT_EQ(checked.totals.files, files);
    EXPECT_EQ(checked.totals.verified, files);
    EXPECT_EQ(checked.totals.filteredOut, 9 - files);
    EXPECT_EQ(checked.totals.filters, filter.describe());
    EXPECT_EQ(checked.totals.unlisted(), 0);
    EXPECT_EQ(checked.found, c.kept);
    EXPECT_TRUE(checked.problems.empty())
        << VerifyFinding::name(checked.problems.front().kind) << ": " << checked.problems.front().path;
  }
}

// The filter leaves names alone: a photo named like a video before it in
// its folder is named as a run of the whole account names it, and a later
// run without the filter fetches only what was left out. Files an earlier
// run put in a folder now left out are kept, and are no leftovers to the
// check.
TEST(FilteredExport, NamesDoNotDependOnTheFilterAndCopiesLeftOutAreNoLeftovers) {
  FilteredExport e;
  MediaFilter photos;
  ASSERT_TRUE(photos.only("photos").has_value());
  ASSERT_EQ(e.run(photos).back().Stage, RunStage::Finished);
  EXPECT_EQ(e.onDisk(), (Ids{"1", "2", "3", "5", "6", "9"}));  // 9 as "same name (9)"

  auto whole = e.run(MediaFilter{});
  EXPECT_EQ(whole.back().Stage, RunStage::Finished) << whole.back().Error;
  EXPECT_EQ(e.downloaded(), (Ids{"4", "7", "8"}));
  EXPECT_EQ(e.onDisk(), (Ids{"1", "2", "3", "4", "5", "6", "7", "8", "9"}));

  MediaFilter noScans;
  ASSERT_TRUE(noScans.exclude("Scans/**").has_value());
  auto filtered = e.run(noScans);
  EXPECT_EQ(filtered.back().Stage, RunStage::Finished) << filtered.back().Error;
  EXPECT_EQ(filtered.back().TotalFiles, 7);
  EXPECT_TRUE(e.downloaded().empty());
  auto summary = lastRunOf(*e.f.db).value();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->PresentFiles, 7);
  EXPECT_EQ(summary->FilteredFiles, 2);
  // The scans stay where the earlier run put them.
  EXPECT_EQ(e.onDisk(), (Ids{"1", "2", "3", "4", "5", "6", "7", "8", "9"}));

  auto checked = e.verify();
  EXPECT_TRUE(checked.totals.ok());
  EXPECT_EQ(checked.totals.files, 7);
  EXPECT_EQ(checked.totals.leftovers, 0);
  EXPECT_EQ(checked.totals.filteredOut, 2);
  EXPECT_FALSE(checked.found.contains("5"));
  EXPECT_TRUE(checked.problems.empty()) << checked.problems.front().path;

  // Without a filter in the last run, the scans are looked for again: one
  // gone from the disk is missing.
  ASSERT_EQ(e.run(MediaFilter{}).back().Stage, RunStage::Finished);
  fs::remove(e.f.rootFolder() / "Scans" / "scan1.jpg");
  checked = e.verify();
  EXPECT_FALSE(checked.totals.ok());
  EXPECT_EQ(checked.totals.missing, 1);
  EXPECT_EQ(checked.totals.filteredOut, 0);
}

}  // namespace
}  // namespace pixmora
