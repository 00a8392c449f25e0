// The export summary's operations as the page receives them: App's answers
// to "GetLastRun" and "OpenFolder" turned into the bridge's reply texts.
#include <gtest/gtest.h>

#include <mutex>

#include "app/app.h"
#include "shell/bridge.h"
#include "support/temp_dir.h"

namespace pixmora {
namespace {

using nlohmann::json;

// Ignores status and log lines. The empty path it gives for a folder choice is also what a
// cancelled chooser answers.
class QuietFrontEnd : public FrontEnd {
 public:
  void showStatus(const Status&) override {}
  Result<std::string> selectDirectory() override { return std::string(); }
  void log(LogLevel, std::string_view) override {}
};

// Keeps the folders it was asked to show.
class FolderDesktop : public Desktop {
 public:
  void OpenURL(const std::string&) override {}
  void HideWindow() override {}
  void ShowWindow() override {}
  // Succeeds without opening anything, so a test can compare the exact paths it was handed.
  Result<void> OpenFolder(const std::string& path) override {
    std::lock_guard lock(mutex);
    folders.push_back(path);
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> folders;  // guarded by mutex
};

class LastRunBridgeTest : public ::testing::Test {
 protected:
  LastRunBridgeTest() {
    Settings settings;
    settings.home = home.path().string();
    settings.authUrl = settings.apiUrl = "http://127.0.0.1:1";  // never asked: nobody is signed in
    app = std::make_unique<App>(settings, logger);
    app->startup(Context::background(), frontEnd, desktop);
  }
  // Takes the route of a page call without a window: App's answer becomes the reply text, which is
  // parsed again so that key order and spacing don't matter in comparisons.
  json reply(int64_t id, std::string_view name) {
    return json::parse(bridge::replyItem(id, app->call(name, json::array())));
  }

  // Declaration order matters here: the logger's path needs home, and app comes last so that it is
  // destroyed first, while the logger, front end and desktop it was given still exist.
  testing::TempDir home;
  Logger logger{(home.path() / ".pixmora.log").string()};
  QuietFrontEnd frontEnd;
  FolderDesktop desktop;
  std::unique_ptr<App> app;
};

// Having no run is a normal answer, "ok" with null, while opening its folder is an error that must
// not reach the desktop.
TEST_F(LastRunBridgeTest, NoRunIsNullAndNothingToShow) {
  EXPECT_EQ(reply(1, "GetLastRun"), json::parse(R"({"id":1,"ok":null})"));
  EXPECT_EQ(reply(2, "OpenFolder"), json::parse(R"({"id":2,"err":"no export to show"})"));
  // Locked only after the replies: OpenFolder takes the same non-recursive mutex.
  std::lock_guard lock(desktop.mutex);
  EXPECT_TRUE(desktop.folders.empty());
}

TEST_F(LastRunBridgeTest, ARunCrossesWithItsFailuresAndItsFolderOpens) {
  DB& store = app->store();
  // The counts add up as in a real run: 100 exported + 12244 present + 1 failed = 12345 listed,
  // and 100 + 12244 = 12344 verified.
  RunSummary run{.StartedAt = 1765800000000,
                 .EndedAt = 1765800123000,
                 .Outcome = "finished",
                 .Error = "1 files could not be downloaded",
                 .Destination = "/home/ada/Pictures",
                 .RootFolder = "/home/ada/Pictures/Pixmora Download ada@example.com",
                 .ListedFiles = 12345,
                 .ListedBytes = 987654321,
                 .ExportedFiles = 100,
                 .ExportedBytes = 1234567,
                 .PresentFiles = 12244,
                 .PresentBytes = 986419754,
                 .FailedFiles = 1,
                 .NotFoundFiles = 0,
                 .VerifiedFiles = 12344,
                 .UnverifiableFiles = 0,
                 .UpdatedAt = 1765800123000,
                 .Owner = "gone"};
  int64_t id = store.BeginRun(run).value();
  ASSERT_TRUE(store.AddRunFailure(id, {"m123", "2019/Summer/IMG 1.jpg", "md5sum mismatch: a != b"}).has_value());
  // The whole object is compared, so an extra key fails too: UpdatedAt and Owner must stay out of
  // the reply. Fields not set above cross as 0 or an empty string.
  EXPECT_EQ(reply(3, "GetLastRun"), json::parse(R"({"id":3,"ok":{
      "startedAt":1765800000000,"endedAt":1765800123000,"outcome":"finished",
      "error":"1 files could not be downloaded","destination":"/home/ada/Pictures",
      "rootFolder":"/home/ada/Pictures/Pixmora Download ada@example.com",
      "listedFiles":12345,"listedBytes":987654321,"exportedFiles":100,"exportedBytes":1234567,
      "presentFiles":12244,"presentBytes":986419754,"failedFiles":1,"notFoundFiles":0,
      "verifiedFiles":12344,"unverifiableFiles":0,"removedFiles":0,"prunedFiles":0,"prunedInto":"",
      "pruneHeldBack":"",
      "failures":[{"id":"m123","path":"2019/Summer/IMG 1.jpg","reason":"md5sum mismatch: a != b"}],
      "movedFiles":0,"movedBytes":0}})"));
  // Success without a value carries the id alone, unlike the "ok":null of a missing run.
  EXPECT_EQ(reply(4, "OpenFolder"), json::parse(R"({"id":4})"));
  std::lock_guard lock(desktop.mutex);
  EXPECT_EQ(desktop.folders, std::vector<std::string>{run.RootFolder});
}

TEST_F(LastRunBridgeTest, ARunLeftRunningByADeadProcessCrossesAsInterrupted) {
  // EndedAt and RootFolder stay unset, as the run never got that far.
  RunSummary run{
      .StartedAt = 1000, .Outcome = "running", .Destination = "/d", .UpdatedAt = 4000, .Owner = "not-a-live-process"};
  ASSERT_TRUE(app->store().BeginRun(run).has_value());
  json answer = reply(5, "GetLastRun");
  EXPECT_EQ(answer["ok"]["outcome"], "interrupted");
  // With no end recorded, the last update, 4000, stands in for it.
  EXPECT_EQ(answer["ok"]["endedAt"], 4000);
  // It never reached its root folder: the destination is shown.
  EXPECT_EQ(reply(6, "OpenFolder"), json::parse(R"({"id":6})"));
  std::lock_guard lock(desktop.mutex);
  EXPECT_EQ(desktop.folders, std::vector<std::string>{"/d"});
}

}  // namespace
}  // namespace pixmora
