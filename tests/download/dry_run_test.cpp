// The dry run: what an export would download, move and move aside, told
// without touching the destination or the store; the run that follows does
// what it said.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <tuple>
#include <vector>

#include "common/text.h"
#include "db/store_lock.h"
#include "download/dry_run.h"
#include "support/service_fixture.h"

namespace pixmora {
namespace {

using devserver::MediaSet;
using testing::ServiceFixture;
using testing::TempDir;
namespace fs = std::filesystem;
using Action = PlannedFile::Action;

devserver::Media photo(std::string id, std::string directory, std::string name, std::uint64_t size) {
  return devserver::Media{
      .id = std::move(id), .directoryId = std::move(directory), .filename = std::move(name), .size = size};
}

// Trip/a.jpg (1), Trip/b.jpg (2), Trip/Day 1/c.jpg (3), Home/x.jpg (4),
// Home/a.jpg (5), Home/new.jpg (6), and ten photos in Other (o0 to o9),
// so that one removed media is less than a tenth of the export.
devserver::Options account() {
  devserver::Options options;
  options.account.directories = {{.id = "root", .name = "root", .parentId = ""},
                                 {.id = "trip", .name = "Trip", .parentId = "root"},
                                 {.id = "day1", .name = "Day 1", .parentId = "trip"},
                                 {.id = "home", .name = "Home", .parentId = "root"},
                                 {.id = "other", .name = "Other", .parentId = "root"}};
  options.account.media = {photo("1", "trip", "a.jpg", 3000), photo("2", "trip", "b.jpg", 5000),
                           photo("3", "day1", "c.jpg", 3000), photo("4", "home", "x.jpg", 7000),
                           photo("5", "home", "a.jpg", 3000), photo("6", "home", "new.jpg", 4000)};
  for (int i = 0; i < 10; ++i) {
    options.account.media.push_back(photo("o" + std::to_string(i), "other", std::to_string(i) + ".jpg", 1000));
  }
  options.pageSize = 4;
  return options;
}

// Everything below a folder: each entry's type, size, mode and times of
// change, by its path.
using Tree = std::map<std::string, std::tuple<unsigned, int64_t, int64_t, int64_t>>;

Tree treeOf(const fs::path& top) {
  Tree tree;
  auto add = [&](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    tree[fs::relative(path, top.parent_path()).string()] = {info.st_mode, info.st_size,
                                                            info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec,
                                                            info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec};
  };
  add(top);
  for (const auto& entry : fs::recursive_directory_iterator(top)) add(entry.path());
  return tree;
}

// What the store holds of the queue, the recorded paths and the runs.
struct StoreSnapshot {
  std::vector<Media> queue;
  std::vector<MediaPath> paths;
  std::optional<RunSummary> lastRun;

  bool operator==(const StoreSnapshot&) const = default;
};

StoreSnapshot snapshotOf(DB& db) {
  StoreSnapshot snapshot;
  auto row = db.GetNextDownload("");
  while (row && row->has_value()) {
    snapshot.queue.push_back(**row);
    row = db.GetNextDownload(snapshot.queue.back().ID);
  }
  EXPECT_TRUE(row.has_value());
  EXPECT_TRUE(db.GetMediaPaths([&](const MediaPath& recorded) -> Result<void> {
                  snapshot.paths.push_back(recorded);
                  return {};
                }).has_value());
  snapshot.lastRun = db.GetLastRun().value_or(std::nullopt);
  return snapshot;
}

// Points the temporary folder at one of the test's own while it lives, so
// that the dry run's scratch store can be seen to go.
class OwnTemporaryFolder {
 public:
  OwnTemporaryFolder() {
    if (const char* before = std::getenv("TMPDIR")) before_ = before;
    ::setenv("TMPDIR", dir.path().c_str(), 1);
  }
  ~OwnTemporaryFolder() {
    if (before_) {
      ::setenv("TMPDIR", before_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TempDir dir;

 private:
  std::optional<std::string> before_;
};

class DryRunTest : public ::testing::Test {
 protected:
  DryRunTest() : f(account()) { f.signIn(); }

  // The dry run's plan, with the files it told.
  Result<ExportPlan> plan(ExportOptions options = {}) {
    told.clear();
    DryRun dryRun(*f.api, *f.db, f.services->directories, f.logger, &f.services->storeLock);
    return dryRun.run(f.mainCtx, f.destination(), options,
                      {.progress = {}, .file = [this](const PlannedFile& file) { told.push_back(file); }});
  }

  RunSummary exportAll(ExportOptions options = {}) {
    auto records = f.runExport(options);
    EXPECT_FALSE(records.empty());
    if (!records.empty()) {
      EXPECT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
    }
    return f.db->GetLastRun().value().value_or(RunSummary{});
  }

  ServiceFixture f;
  std::vector<PlannedFile> told;
};

TEST_F(DryRunTest, TellsTheMovesDownloadsAndRemovalsOfTheNextRunAndChangesNothing) {
  // Exported once without media 6, which the service had not listed yet.
  f.server.setFaults(devserver::Faults{.unlisted = MediaSet::of({"6"})});
  exportAll();
  f.server.setFaults({});
  // Then, between two runs: media 6 arrives, a folder is renamed, a media is
  // removed at the service and one file is deleted on disk.
  ASSERT_TRUE(f.server.renameDirectory("trip", "Trip 2024").has_value());
  ASSERT_TRUE(f.server.removeMedia({"4"}).has_value());
  fs::remove(f.rootFolder() / "Home/a.jpg");

  const Tree treeBefore = treeOf(f.destination());
  const StoreSnapshot storeBefore = snapshotOf(*f.db);
  ASSERT_EQ(storeBefore.queue.size(), 15u);
  f.server.clearLog();

  OwnTemporaryFolder temporary;
  auto planned = plan({.prune = true});
  ASSERT_TRUE(planned.has_value()) << planned.error().message();
  std::string day = RemovedMedia::today();
  std::string removedFolder = "Pixmora Removed " + f.server.email();
  const std::vector<PlannedFile> expected = {
      {.action = Action::Move, .mediaID = "1", .path = "Trip 2024/a.jpg", .size = 3000, .from = "Trip/a.jpg"},
      {.action = Action::Move, .mediaID = "2", .path = "Trip 2024/b.jpg", .size = 5000, .from = "Trip/b.jpg"},
      {.action = Action::Move,
       .mediaID = "3",
       .path = "Trip 2024/Day 1/c.jpg",
       .size = 3000,
       .from = "Trip/Day 1/c.jpg"},
      {.action = Action::Download, .mediaID = "5", .path = "Home/a.jpg", .size = 3000},
      {.action = Action::Download, .mediaID = "6", .path = "Home/new.jpg", .size = 4000},
      {.action = Action::Prune,
       .mediaID = "4",
       .path = "Home/x.jpg",
       .size = 7000,
       .into = removedFolder + "/" + day + "/Home/x.jpg"},
  };
  EXPECT_EQ(told, expected);
  EXPECT_EQ(planned->downloads, (PlanCount{.files = 2, .bytes = 7000}));
  EXPECT_EQ(planned->moves, (PlanCount{.files = 3, .bytes = 11000}));
  EXPECT_EQ(planned->present, (PlanCount{.files = 10, .bytes = 10000}));
  EXPECT_EQ(planned->failed, PlanCount{});
  EXPECT_EQ(planned->removed, (PlanCount{.files = 1, .bytes = 7000}));
  EXPECT_EQ(planned->pruned, planned->removed);
  EXPECT_EQ(planned->listed, (PlanCount{.files = 15, .bytes = 28000}));
  EXPECT_EQ(planned->prunedInto, f.destination() + "/" + removedFolder + "/" + day);
  EXPECT_EQ(planned->pruneHeldBack, "");
  EXPECT_EQ(planned->neededBytes, 7000);
  EXPECT_TRUE(planned->freeBytes.has_value());
  EXPECT_TRUE(planned->fits());
  EXPECT_EQ(planned->rootFolder, f.rootFolder().string());

  // It listed the account and downloaded nothing; the destination, the
  // queue, the recorded paths and the runs are as they were, and its
  // scratch store is gone.
  EXPECT_GT(f.server.countRequests(devserver::Endpoint::Media), 0u);
  EXPECT_EQ(f.server.countRequests(devserver::Endpoint::Download), 0u);
  EXPECT_EQ(treeOf(f.destination()), treeBefore);
  EXPECT_EQ(snapshotOf(*f.db), storeBefore);
  EXPECT_TRUE(fs::is_empty(temporary.dir.path()));

  // The run does what the dry run told.
  RunSummary run = exportAll({.prune = true});
  EXPECT_EQ(run.ExportedFiles, 2);
  EXPECT_EQ(run.ExportedBytes, 7000);
  EXPECT_EQ(run.MovedFiles, 3);
  EXPECT_EQ(run.MovedBytes, 11000);
  EXPECT_EQ(run.PresentFiles, 10);
  EXPECT_EQ(run.RemovedFiles, 1);
  EXPECT_EQ(run.PrunedFiles, 1);
  EXPECT_EQ(run.PrunedInto, planned->prunedInto);
  EXPECT_TRUE(fs::is_regular_file(fs::path(f.destination()) / expected.back().into));
  for (const PlannedFile& file : expected) {
    if (file.action != Action::Prune) {
      EXPECT_EQ(fs::file_size(f.rootFolder() / file.path), file.size) << file.path;
    }
  }

  // Nothing is left to do.
  ASSERT_TRUE(plan().has_value());
  EXPECT_EQ(told, std::vector<PlannedFile>{});
}

TEST_F(DryRunTest, TellsWhyThePruneWouldBeHeldBackAndKeepsToTheFiltersAsTheRunWould) {
  exportAll();
  ASSERT_TRUE(f.server.removeMedia({"4", "5"}).has_value());
  fs::remove(f.rootFolder() / "Other/3.jpg");

  // Without --prune the files are told and kept.
  auto kept = plan();
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->removed, (PlanCount{.files = 2, .bytes = 10000}));
  EXPECT_EQ(kept->pruned, PlanCount{});
  EXPECT_EQ(kept->pruneHeldBack, "");
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[1], (PlannedFile{.action = Action::Removed, .mediaID = "4", .path = "Home/x.jpg", .size = 7000}));

  // With a limit below the count, the guard's reason, as the run gives it.
  auto limited = plan({.prune = true, .maxPrune = 1});
  ASSERT_TRUE(limited.has_value()) << limited.error().message();
  EXPECT_EQ(limited->pruneHeldBack, "more than the limit of 1 file a run may move");
  EXPECT_EQ(limited->pruned, PlanCount{});
  EXPECT_EQ(told[1].action, Action::Removed);
  EXPECT_EQ(told[1].into, "");
  // Only what the filter keeps is planned; the rest is counted out.
  MediaFilter onlyOther;
  ASSERT_TRUE(onlyOther.include("Other").has_value());
  auto filtered = plan({.filter = onlyOther});
  ASSERT_TRUE(filtered.has_value()) << filtered.error().message();
  EXPECT_EQ(filtered->downloads, (PlanCount{.files = 1, .bytes = 1000}));
  EXPECT_EQ(filtered->present, (PlanCount{.files = 9, .bytes = 9000}));
  EXPECT_EQ(filtered->filteredFiles, 4);
  EXPECT_EQ(filtered->filters, "include \"Other\"");

  RunSummary run = exportAll({.prune = true, .maxPrune = 1});
  EXPECT_EQ(run.PruneHeldBack, limited->pruneHeldBack);
  EXPECT_EQ(run.ExportedFiles, 1);
}

TEST_F(DryRunTest, AnExportRunningElsewhereEndsItAtOnce) {
  // Another program's hold on the same store.
  StoreLock elsewhere(f.settings.lockPath(), "pixmora-exporter");
  auto held = elsewhere.hold();
  ASSERT_TRUE(held.has_value());
  f.server.clearLog();
  auto planned = plan();
  ASSERT_FALSE(planned.has_value());
  EXPECT_EQ(planned.error().message(),
            "could not start the export: another program is using the store: "
            "pixmora-exporter (process " +
                std::to_string(::getpid()) + ")");
  EXPECT_EQ(f.server.countRequests(devserver::Endpoint::Media), 0u);
}

// A tmpfs of `size` mounted on `at`, unmounted (lazily) when this goes.
class SmallDrive {
 public:
  SmallDrive(std::string at, const std::string& size) : at_(std::move(at)) {
    mounted_ = ::mount("pixmora-test", at_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallDrive() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDrive(const SmallDrive&) = delete;
  SmallDrive& operator=(const SmallDrive&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

TEST_F(DryRunTest, SaysWhenTheFilesWouldNotFitAndStillMakesThePlan) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs";
  SmallDrive drive(f.destination(), "16k");
  ASSERT_TRUE(drive.mounted());
  auto planned = plan();
  ASSERT_TRUE(planned.has_value()) << planned.error().message();
  EXPECT_EQ(planned->downloads, (PlanCount{.files = 16, .bytes = 35000}));
  EXPECT_EQ(planned->neededBytes, 35000);
  ASSERT_TRUE(planned->freeBytes.has_value());
  EXPECT_FALSE(planned->fits());
  EXPECT_EQ(planned->mountPoint, f.destination());
  EXPECT_EQ(planned->spaceShortfall(), "not enough free space: needs 35.0 kB, " + formatBytes(*planned->freeBytes) +
                                           " free on " + f.destination());
  EXPECT_TRUE(fs::is_empty(f.destination()));
}

}  // namespace
}  // namespace pixmora
