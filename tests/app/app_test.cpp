#include "app/app.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "support/service_fixture.h"

namespace pixmora {
namespace {

using devserver::Endpoint;
using testing::readText;
using testing::startService;
using testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The window's place: keeps every record, answers the chooser as told, and
// can hold the forwarder back to keep a run in its listing.
class RecordingFrontEnd : public FrontEnd {
 public:
  void showStatus(const Status& record) override {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !held; });
    records.push_back(record);
    changed.notify_all();
  }
  Result<std::string> selectDirectory() override { return chosen; }
  void log(LogLevel, std::string_view) override {}

  void hold(bool value) {
    std::lock_guard lock(mutex);
    held = value;
    changed.notify_all();
  }
  void waitForRecords(size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return records.size() >= count; });
  }
  template <typename Seen>
  void waitFor(Seen seen) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return std::ranges::any_of(records, seen); });
  }
  std::vector<Status> taken() {
    std::lock_guard lock(mutex);
    return records;
  }

  std::string chosen;
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;            // guarded by mutex
  std::vector<Status> records;  // guarded by mutex
};

// A browser that never comes back, and a file manager that keeps the
// folders it was asked to show (or fails to start when told to).
class SilentDesktop : public Desktop {
 public:
  void OpenURL(const std::string& url) override { opened.set_value(url); }
  void HideWindow() override {}
  void ShowWindow() override {}
  Result<void> OpenFolder(const std::string& path) override {
    std::lock_guard lock(mutex);
    if (!launchError.empty()) return std::unexpected(Error(launchError));
    folders.push_back(path);
    return {};
  }
  std::promise<std::string> opened;
  std::mutex mutex;
  std::string launchError;           // guarded by mutex
  std::vector<std::string> folders;  // guarded by mutex
};

fs::path fakeBrowser() { return PIXMORA_FAKE_BROWSER; }

class AppTest : public ::testing::Test {
 protected:
  AppTest() { settings = startService(server, home); }

  void start(Desktop& desktop) {
    app = std::make_unique<App>(settings, logger);
    app->startup(ctx, frontEnd, desktop);
  }

  void storeSession(bool valid = true) {
    auto db = DB::NewDB(Settings::databaseUri(home.path().string())).value();
    ASSERT_TRUE(db->CreateTables().has_value());
    auto tokens = server.issueTokens();
    ASSERT_TRUE(
        db->SetCredentials(Credentials{tokens.accessToken, tokens.refreshToken, server.userId(), server.email(), valid})
            .has_value());
  }

  std::string destination() const { return out.path().string(); }

  TempDir home;
  TempDir out;
  devserver::Server server{testing::smallAccount(12, 5)};
  Settings settings;
  Logger logger{(home / ".pixmora.log").string()};
  Context ctx = Context::background().child();
  RecordingFrontEnd frontEnd;
  CommandLineDesktop browser{fakeBrowser().string()};
  std::unique_ptr<App> app;
};

TEST_F(AppTest, FirstStartSendsNothingAndSignsInThroughTheBrowser) {
  start(browser);
  EXPECT_TRUE(fs::exists(home / ".pixmora.db"));
  EXPECT_FALSE(app->IsLoggedIn());
  EXPECT_EQ(app->GetUserEmail(), "");
  EXPECT_TRUE(server.requestLog().empty());

  auto login = app->call("Login", nlohmann::json::array());
  ASSERT_TRUE(login.has_value()) << login.error().message();
  EXPECT_FALSE(login->has_value());
  EXPECT_EQ(app->call("IsLoggedIn", {})->value(), true);
  EXPECT_EQ(app->call("GetUserEmail", {})->value(), server.email());
  EXPECT_EQ(app->call("GetMediaCount", {})->value(), 12);
  EXPECT_EQ(app->call("GetBytesUsed", {})->value(), server.account().totalBytes());

  frontEnd.chosen = "";  // the user cancels the chooser
  EXPECT_EQ(app->call("SelectDirectory", {})->value(), "");
  auto unknown = app->call("Format", {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown operation: Format");
  EXPECT_FALSE(fs::exists(home / ".pixmora.log"));
}

TEST_F(AppTest, OneRunAtATimeItsRecordsOnceEachInOrder) {
  storeSession();
  start(browser);
  nlohmann::json args = nlohmann::json::array({destination()});
  ASSERT_TRUE(app->call("StartDownload", args).has_value());
  ASSERT_TRUE(app->call("StartDownload", args).has_value());  // the slot is taken: nothing
  app->waitForRuns();
  auto first = frontEnd.taken();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back().Stage, RunStage::Finished) << first.back().Error;
  EXPECT_EQ(std::count_if(first.begin(), first.end(), [](const Status& s) { return s.Stage == RunStage::Finished; }),
            1);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(first[i].DownloadedFiles, static_cast<int64_t>(i + 1));

  app->StartDownload(destination());  // ended, not stopped: still nothing
  app->waitForRuns();
  EXPECT_EQ(frontEnd.taken().size(), first.size());

  ASSERT_TRUE(app->call("StopDownload", {}).has_value());
  app->StartDownload(destination());
  app->waitForRuns();
  auto all = frontEnd.taken();
  ASSERT_GT(all.size(), first.size());
  EXPECT_EQ(all.back().Stage, RunStage::Finished);
  EXPECT_EQ(all[first.size()].Stage, RunStage::Preparing);
  EXPECT_EQ(all[first.size()].DownloadedFiles, 1);
}

// The window's schedule choice: the shapes of its calls, and a window
// without the terminal program beside it (as this test program is) says so.
TEST_F(AppTest, TheScheduleOperationsTakeTheirTextsAndNeedTheTerminalProgram) {
  start(browser);
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string error;
  };
  const std::string self = Scheduler::thisProgram().value();
  const std::vector<Case> cases = {
      {"GetSchedule", nlohmann::json::array(), "GetSchedule takes one text, the destination directory"},
      {"GetSchedule", nlohmann::json::array({1}), "GetSchedule takes one text, the destination directory"},
      {"SetSchedule", nlohmann::json::array({destination()}),
       "SetSchedule takes two texts, the destination directory and off, daily or weekly"},
      {"GetSchedule", nlohmann::json::array({destination()}), "pixmora-export is not installed beside " + self},
      {"SetSchedule", nlohmann::json::array({destination(), "daily"}),
       "pixmora-export is not installed beside " + self},
  };
  for (const Case& c : cases) {
    auto answer = app->call(c.name, c.args);
    ASSERT_FALSE(answer.has_value()) << c.name << " " << c.args.dump();
    EXPECT_EQ(answer.error().message(), c.error);
  }
  EXPECT_FALSE(fs::exists(home / ".config"));
}

TEST_F(AppTest, TheWindowsDestinationIsKeptInTheStoreAcrossStarts) {
  start(browser);
  EXPECT_EQ(app->call("GetDestination", {})->value(), "");
  frontEnd.chosen = destination();
  EXPECT_EQ(app->call("SelectDirectory", {})->value(), destination());
  frontEnd.chosen = "";  // cancelled: the choice made before stays
  EXPECT_EQ(app->call("SelectDirectory", {})->value(), "");

  app.reset();
  start(browser);
  EXPECT_EQ(app->call("GetDestination", {})->value(), destination());
  EXPECT_EQ(app->store().getKey(App::kDestinationKey).value(), destination());

  // A folder exported into from the window is the one remembered, even when
  // the run cannot start (nobody is signed in here).
  std::string other = (home / "elsewhere").string();
  ASSERT_TRUE(app->call("StartDownload", nlohmann::json::array({other})).has_value());
  app->waitForRuns();
  ASSERT_FALSE(frontEnd.taken().empty());
  EXPECT_EQ(frontEnd.taken().back().Stage, RunStage::Failed);
  app.reset();
  start(browser);
  EXPECT_EQ(app->call("GetDestination", {})->value(), other);
}

// The window's choice to move files of media removed at the service aside:
// off until chosen, kept in the store, and what its exports do.
TEST_F(AppTest, TheWindowsPruneOptionIsOffUntilChosenKeptAndMovesRemovedFilesAside) {
  storeSession();
  start(browser);
  EXPECT_EQ(app->call("GetPrune", {})->value(), false);
  auto refused = app->call("SetPrune", nlohmann::json::array({"yes"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "SetPrune takes one boolean, whether to move removed files aside");
  auto exportNow = [&] {
    ASSERT_TRUE(app->call("StopDownload", {}).has_value());  // frees the slot of the run before
    ASSERT_TRUE(app->call("StartDownload", nlohmann::json::array({destination()})).has_value());
    app->waitForRuns();
    ASSERT_EQ(frontEnd.taken().back().Stage, RunStage::Finished) << frontEnd.taken().back().Error;
  };
  exportNow();
  auto files = [&] {
    size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(destination())) count += entry.is_regular_file();
    return count;
  };
  ASSERT_EQ(files(), 12u);

  // One media removed at the service: reported, kept where it is.
  server.setFaults(devserver::Faults{.unlisted = devserver::MediaSet::of({"4"})});
  exportNow();
  auto run = app->call("GetLastRun", {})->value();
  EXPECT_EQ(std::tie(run["removedFiles"], run["prunedFiles"], run["prunedInto"]),
            std::make_tuple(nlohmann::json(1), nlohmann::json(0), nlohmann::json("")));
  fs::path removedFolder = out.path() / ("Pixmora Removed " + server.email());
  EXPECT_FALSE(fs::exists(removedFolder));

  // Chosen, it outlives the program and the next export moves the file.
  ASSERT_TRUE(app->call("SetPrune", nlohmann::json::array({true})).has_value());
  app.reset();
  start(browser);
  EXPECT_EQ(app->call("GetPrune", {})->value(), true);
  EXPECT_EQ(app->store().getKey(App::kPruneKey).value(), "1");
  exportNow();
  run = app->call("GetLastRun", {})->value();
  EXPECT_EQ(std::tie(run["removedFiles"], run["prunedFiles"]), std::make_tuple(nlohmann::json(1), nlohmann::json(1)));
  fs::path movedInto = run["prunedInto"].get<std::string>();
  EXPECT_EQ(movedInto.parent_path(), removedFolder);
  size_t moved = 0;
  for (const auto& entry : fs::recursive_directory_iterator(movedInto)) moved += entry.is_regular_file();
  EXPECT_EQ(moved, 1u);
  EXPECT_EQ(files(), 12u);  // nothing deleted

  ASSERT_TRUE(app->call("SetPrune", nlohmann::json::array({false})).has_value());
  EXPECT_EQ(app->call("GetPrune", {})->value(), false);
}

// Every transfer after the first two stalls, so the run is still going when
// the stop comes, and its transfers take time to wind down.
TEST_F(AppTest, TheWindowsStopIsShownBeforeItAnswersAndIsTheRunsLastRecord) {
  server.setFaults(devserver::Faults{
      .endpoints = {
          {.endpoint = Endpoint::Download, .action = devserver::FaultAction::Stall, .skip = 2, .bytes = 10}}});
  storeSession();
  start(browser);
  ASSERT_TRUE(app->call("StartDownload", nlohmann::json::array({destination()})).has_value());
  frontEnd.waitFor([](const Status& s) { return s.Stage == RunStage::Downloading && s.DownloadedFiles >= 2; });

  ASSERT_TRUE(app->call("StopDownload", nlohmann::json::array()).has_value());
  auto answered = frontEnd.taken();
  ASSERT_GE(answered.size(), 2u);
  const Status& stopped = answered.back();
  const Status& before = answered[answered.size() - 2];
  EXPECT_EQ(stopped.Stage, RunStage::Stopped);
  EXPECT_EQ(stopped.Error, "");
  EXPECT_EQ(before.Stage, RunStage::Downloading);
  EXPECT_EQ(stopped.DownloadedFiles, before.DownloadedFiles);
  EXPECT_EQ(stopped.DownloadedBytes, before.DownloadedBytes);
  EXPECT_EQ(stopped.TotalFiles, 12);

  // Nothing of the stopped run follows, however its transfers end; a
  // second stop has no run to tell of.
  app->waitForRuns();
  ASSERT_TRUE(app->call("StopDownload", nlohmann::json::array()).has_value());
  EXPECT_EQ(frontEnd.taken(), answered);
  EXPECT_EQ(app->store().GetLastRun().value()->Outcome, "stopped");

  // The next run is shown again from its start.
  server.setFaults(devserver::Faults{});
  app->StartDownload(destination());
  app->waitForRuns();
  auto all = frontEnd.taken();
  ASSERT_GT(all.size(), answered.size());
  EXPECT_EQ(all[answered.size()].Stage, RunStage::Preparing);
  EXPECT_EQ(all.back().Stage, RunStage::Finished) << all.back().Error;
}

// The terminal stops its run on Ctrl-C and says so itself: no "stopped"
// record from App, and none of the run's records after the stop either.
TEST_F(AppTest, TheTerminalsStopShowsNothingMore) {
  server.setFaults(devserver::Faults{
      .endpoints = {
          {.endpoint = Endpoint::Download, .action = devserver::FaultAction::Stall, .skip = 2, .bytes = 10}}});
  storeSession();
  start(browser);
  app->StartDownload(destination(), ExportOptions{});
  frontEnd.waitFor([](const Status& s) { return s.Stage == RunStage::Downloading && s.DownloadedFiles >= 2; });
  app->StopDownload();
  auto answered = frontEnd.taken();
  app->waitForRuns();
  EXPECT_EQ(frontEnd.taken(), answered);
  EXPECT_EQ(std::ranges::count_if(answered, [](const Status& s) { return s.Stage == RunStage::Stopped; }), 0);
}

// The window's user waits on the account's figures with a Retry of their
// own; the terminal's status keeps trying through a passing failure.
TEST_F(AppTest, TheWindowsAccountFiguresFailAtTheFirstRefusal) {
  storeSession();
  start(browser);
  server.setFaults(devserver::Faults{
      .endpoints = {{.endpoint = Endpoint::Count, .status = 503}, {.endpoint = Endpoint::Quota, .status = 503}}});
  for (const char* name : {"GetMediaCount", "GetBytesUsed"}) {
    auto refused = app->call(name, nlohmann::json::array());
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().message(), "unexpected status code: 503 Service Unavailable") << name;
  }
  EXPECT_EQ(server.countRequests(Endpoint::Count), 1u);
  EXPECT_EQ(server.countRequests(Endpoint::Quota), 1u);

  ASSERT_FALSE(app->GetMediaCount().has_value());
  EXPECT_EQ(server.countRequests(Endpoint::Count), 1u + static_cast<size_t>(settings.retries));
}

TEST_F(AppTest, SignOutDuringTheListingCancelsTheRunThenEmptiesTheQueue) {
  storeSession();
  start(browser);
  frontEnd.hold(true);  // the listing stays open, holding the store's write lock
  app->StartDownload(destination());
  std::this_thread::sleep_for(100ms);

  auto started = std::chrono::steady_clock::now();
  auto logout = std::async(std::launch::async, [&] { return app->Logout(); });
  // The forwarder may take the record it holds once the run is cancelled.
  ASSERT_EQ(logout.wait_for(60s), std::future_status::ready);
  frontEnd.hold(false);
  auto result = logout.get();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // no wait on the write lock
  EXPECT_FALSE(app->IsLoggedIn());
  EXPECT_EQ(app->GetDestination().value(), "");  // remembered at the start, forgotten now
  EXPECT_EQ(app->GetPrune().value(), false);
  app->waitForRuns();
  EXPECT_EQ(app->store().GetDownloadStats().value(), (DownloadStats{0, 0}));
  EXPECT_EQ(server.countRequests(Endpoint::Logout), 1u);
}

TEST_F(AppTest, SignOutWhoseBrowserNeverReturnsLeavesTheQueue) {
  storeSession();
  SilentDesktop silent;
  start(silent);
  app->StartDownload(destination());
  app->waitForRuns();
  auto before = app->store().GetDownloadStats().value();
  ASSERT_GT(before.Files, 0);

  auto logout = std::async(std::launch::async, [&] { return app->Logout(); });
  silent.opened.get_future().wait();
  ctx.cancel();  // the window closes while the browser is away
  auto result = logout.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "context canceled");
  EXPECT_EQ(app->store().GetDownloadStats().value(), before);
  EXPECT_TRUE(app->store().GetCredentials().value().has_value());
}

TEST_F(AppTest, LastRunAndItsFolderForThePage) {
  storeSession();
  SilentDesktop desktop;
  start(desktop);
  auto none = app->call("GetLastRun", nlohmann::json::array());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->value(), nullptr);
  auto nothingToShow = app->call("OpenFolder", nlohmann::json::array());
  ASSERT_FALSE(nothingToShow.has_value());
  EXPECT_EQ(nothingToShow.error().message(), "no export to show");

  app->StartDownload(destination());
  app->waitForRuns();
  auto last = app->call("GetLastRun", nlohmann::json::array());
  ASSERT_TRUE(last.has_value()) << last.error().message();
  const nlohmann::json& run = last->value();
  std::string root = destination() + "/Pixmora Download " + server.email();
  const int64_t bytes = static_cast<int64_t>(server.account().totalBytes());
  EXPECT_EQ(run["outcome"], "finished");
  EXPECT_EQ(run["error"], "");
  EXPECT_EQ(run["destination"], destination());
  EXPECT_EQ(run["rootFolder"], root);
  EXPECT_EQ(run["listedFiles"], 12);
  EXPECT_EQ(run["listedBytes"], bytes);
  EXPECT_EQ(run["exportedFiles"], 12);
  EXPECT_EQ(run["exportedBytes"], bytes);
  EXPECT_EQ(run["presentFiles"], 0);
  EXPECT_EQ(run["movedFiles"], 0);
  EXPECT_EQ(run["verifiedFiles"], 12);
  EXPECT_EQ(run["failures"], nlohmann::json::array());
  EXPECT_GE(run["endedAt"].get<int64_t>(), run["startedAt"].get<int64_t>());
  EXPECT_GT(run["startedAt"].get<int64_t>(), 1'700'000'000'000);
  std::vector<std::string> keys;
  for (const auto& [key, value] : run.items()) keys.push_back(key);
  std::ranges::sort(keys);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "destination",  "endedAt",      "error",        "exportedBytes",     "exportedFiles", "failedFiles",
                "failures",     "listedBytes",  "listedFiles",  "movedBytes",        "movedFiles",    "notFoundFiles",
                "outcome",      "presentBytes", "presentFiles", "pruneHeldBack",     "prunedFiles",   "prunedInto",
                "removedFiles", "rootFolder",   "startedAt",    "unverifiableFiles", "verifiedFiles"}));

  auto shown = app->call("OpenFolder", nlohmann::json::array());
  ASSERT_TRUE(shown.has_value()) << shown.error().message();
  EXPECT_FALSE(shown->has_value());
  {
    std::lock_guard lock(desktop.mutex);
    EXPECT_EQ(desktop.folders, std::vector<std::string>{root});
    desktop.launchError = "No application is registered as handling this file";
  }
  auto refused = app->call("OpenFolder", nlohmann::json::array());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "No application is registered as handling this file");
}

TEST_F(AppTest, SessionCheckRefreshesAStoredSessionOnce) {
  storeSession(/*valid=*/false);  // not looked at: refreshed all the same
  auto before = DB::NewDB(Settings::databaseUri(home.path().string())).value()->GetCredentials();
  start(browser);
  EXPECT_EQ(server.countRequests(Endpoint::Token), 1u);
  EXPECT_TRUE(app->IsLoggedIn());
  auto after = app->store().GetCredentials().value();
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->AccessToken, (*before)->AccessToken);
}

// A passing failure at start (no network, a server error, a broken body)
// must not cost the user their sign-in: it is kept, and the start says why
// the refresh failed.
TEST_F(AppTest, SessionCheckKeepsTheSessionWhenTheRefreshFailsOtherwise) {
  struct Case {
    std::string name;
    std::optional<devserver::EndpointFault> fault;  // nothing: no service at the auth host
    std::string error;                              // the whole message, or its start where the rest varies
  };
  auto raw = [](std::string bytes) {
    return devserver::EndpointFault{
        .endpoint = Endpoint::Token, .action = devserver::FaultAction::Raw, .raw = std::move(bytes)};
  };
  const std::vector<Case> cases = {
      {"no network", std::nullopt,
       "could not refresh the sign-in: POST \"http://127.0.0.1:1/token\": "},  // then curl's words
      {"a server error",
       devserver::EndpointFault{.endpoint = Endpoint::Token, .action = devserver::FaultAction::Status, .status = 500},
       R"(could not refresh the sign-in: unexpected response: {"error":"injected","status":500})"},
      {"an empty body", raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
       "could not refresh the sign-in: unexpected end of JSON input"},
      {"a malformed body",
       devserver::EndpointFault{.endpoint = Endpoint::Token, .action = devserver::FaultAction::MalformedJson},
       // then where the cut fell in the random tokens
       "could not refresh the sign-in: [json.exception.parse_error.101] parse error at line 1, column "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storeSession();
    app.reset();
    Settings startSettings = settings;
    devserver::Faults faults;
    if (c.fault) {
      faults.endpoints.push_back(*c.fault);
    } else {
      startSettings.authUrl = "http://127.0.0.1:1";  // nothing listens there
    }
    server.setFaults(faults);
    auto stored = DB::NewDB(Settings::databaseUri(home.path().string())).value()->GetCredentials().value();
    app = std::make_unique<App>(startSettings, logger);
    app->startup(ctx, frontEnd, browser);
    EXPECT_TRUE(app->IsLoggedIn());
    EXPECT_EQ(app->store().GetCredentials().value(), stored);
    ASSERT_TRUE(app->sessionCheckError().has_value());
    EXPECT_EQ(app->sessionCheckError()->message().substr(0, c.error.size()), c.error);
    // Nothing logged but the retries of the token request.
    std::ifstream log(home / ".pixmora.log");
    for (std::string line; std::getline(log, line);) {
      EXPECT_TRUE(line.starts_with("ERROR | retrying POST http://127.0.0.1:")) << line;
    }
    server.setFaults({});
  }
}

TEST_F(AppTest, SessionCheckDropsTheSessionTheTokenEndpointRefuses) {
  storeSession();
  devserver::Faults faults;
  faults.refuseRefresh = true;  // 400 {"error":"invalid_grant"}
  server.setFaults(faults);
  start(browser);
  EXPECT_FALSE(app->IsLoggedIn());
  EXPECT_FALSE(app->store().GetCredentials().value().has_value());
  EXPECT_FALSE(app->sessionCheckError().has_value());
  EXPECT_FALSE(fs::exists(home / ".pixmora.log"));
}

TEST_F(AppTest, UnreadableStoredCredentialsCountAsSignedOut) {
  {
    auto db = DB::NewDB(Settings::databaseUri(home.path().string())).value();
    ASSERT_TRUE(db->CreateTables().has_value());
    ASSERT_TRUE(db->setKey("credentials", "{not json").has_value());
  }
  start(browser);
  EXPECT_FALSE(app->IsLoggedIn());
  EXPECT_EQ(app->GetUserEmail(), "");
}

TEST_F(AppTest, StoreThatCannotBeCreatedIsFatal) {
  settings.home = (home / "not-a-directory").string();
  std::ofstream(*settings.home) << "x";
  EXPECT_EXIT(start(browser), ::testing::ExitedWithCode(1),
              R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} unable to open database file)");
}

}  // namespace
}  // namespace pixmora
