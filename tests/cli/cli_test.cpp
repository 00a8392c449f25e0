// pixmora-export run as a user runs it, against an in-process stand-in
// service, with a scripted browser.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>
#include <tuple>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/progress.h"
#include "cli/reports.h"
#include "support/notification_recorder.h"
#include "cli/spawn_exporter.h"
#include "support/service_fixture.h"
#include "support/test_certificates.h"

namespace pixmora {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// One run of the program with pipes on its standard output and error.
class Process {
 public:
  // Starts the program with both pipes in place. The parent closes its copies of the write ends
  // after the spawn: while they were open, reading to the end would not come to an end even after
  // the program had gone.
  Process(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2], err[2];
    // O_CLOEXEC keeps the four pipe ends out of the child. The copies that adddup2 makes at 1 and
    // 2 do not carry the flag, so they are what the program keeps of the pipes.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // With /dev/null as its input the program reads end of file at once, and a question to the
    // user could not leave it waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_ = testing::spawnExporter(args, env, actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // Standard output gets a FILE so that getline can split it into lines; standard error stays a
    // bare descriptor, which errors() reads in blocks.
    out_ = fdopen(out[0], "r");
    err_ = err[0];
  }
  // A failed ASSERT leaves a test at once, perhaps with the program still running. It is killed
  // and then reaped here, so that no process outlives the test. After wait() pid_ is -1 and there
  // are just the descriptors to close.
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ != nullptr) fclose(out_);
    if (err_ >= 0) ::close(err_);
  }

  // The next line of standard output, without its line feed; none at the end.
  std::optional<std::string> readLine() {
    char* line = nullptr;
    size_t size = 0;
    ssize_t n = getline(&line, &size, out_);
    std::optional<std::string> text;
    // Cuts one final line feed and nothing else: an empty line gives an empty string, which
    // differs from the nullopt at the end, and a last line without a line feed comes back whole.
    // The buffer belongs to the caller, so it is freed at the end of the input too.
    if (n >= 0) text = std::string(line, n > 0 && line[n - 1] == '\n' ? n - 1 : n);
    free(line);
    return text;
  }
  // Call it before wait() only. Afterwards pid_ is -1, and kill with -1 addresses every process
  // the user may signal.
  void signal(int number) { ::kill(pid_, number); }
  // Reaps the program once and keeps its status. A second call returns the kept value, because the
  // system may by then have given the process number to another program.
  int wait() {
    if (pid_ <= 0) return status_;
    status_ = testing::exitStatusOf(pid_);
    pid_ = -1;
    return status_;
  }
  // Returns when the program has closed its standard output, which as a rule means that it has
  // ended. Each line gets a line feed, even a last one that came without.
  std::string output() {
    std::string text;
    while (auto line = readLine()) text += *line + "\n";
    return text;
  }
  // Blocks until standard error is closed, so a test that needs a running program must not call
  // it.
  std::string errors() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(err_, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  FILE* out_ = nullptr;
  int err_ = -1;
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class CliTest : public ::testing::Test {
 protected:
  // ASSERT macros cannot be used in a constructor, so a server that does not start is thrown as an
  // exception. The server has to run before env() is asked for its addresses. The destination is
  // made here because export refuses a folder that does not exist.
  explicit CliTest(devserver::Options options = testing::smallAccount(10, 4)) : server(std::move(options)) {
    if (auto started = server.start(); !started) throw std::runtime_error(started.error());
    fs::create_directories(destination());
  }

  // HOME is a temporary folder, which is where the tests look for the store and the log. BROWSER
  // names the scripted browser; the tests of a machine without one take that entry out again.
  std::vector<std::string> env() const {
    return {"HOME=" + home.path().string(),
            "PATH=/usr/local/bin:/usr/bin:/bin",
            "PIXMORA_AUTH_URL=" + server.authUrl(),
            "PIXMORA_API_URL=" + server.apiUrl(),
            "PIXMORA_CLIENT_SECRET=" + server.clientSecret(),
            "PIXMORA_RETRY_WAIT_MS=5",  // retries as in real use, with short waits
            std::string("BROWSER=") + PIXMORA_FAKE_BROWSER};
  }
  // Reads both pipes to their end before wait(), since a program blocked on a full pipe would not
  // exit. Standard error is read second, so what is written there has to fit into its pipe
  // meanwhile.
  Outcome run(const std::vector<std::string>& args) {
    Process process(args, env());
    std::string stdoutText = process.output();
    std::string stderrText = process.errors();
    return {process.wait(), stdoutText, stderrText};
  }
  std::string destination() const { return (out.path() / "dest").string(); }
  // Finds regular files at any depth below the destination, so partial files and those moved aside
  // by a prune count too. The order is that of the directory iterator; tests that pick a certain
  // file sort the list first.
  std::vector<std::string> files() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(destination())) {
      if (entry.is_regular_file()) found.push_back(entry.path().string());
    }
    return found;
  }

  TempDir home;
  TempDir out;
  devserver::Server server;
};

TEST_F(CliTest, SignInStatusExportSignOut) {
  // Without a sign-in, status answers on standard output as usual, and the exit status 1 tells
  // scripts the same.
  auto status = run({"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.out, "not signed in\n");

  auto login = run({"login"});
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_NE(login.err.find("visit:\n  " + server.authUrl() + "?client_id=hpmhjhtomlulam7"), std::string::npos)
      << login.err;
  EXPECT_NE(login.err.find("Signed in as " + server.email()), std::string::npos);

  status = run({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "signed in as " + server.email() +
                            "\nstorage used: " + cli::formatBytes(server.account().totalBytes()) + "\nfiles: 10\n");

  auto exported = run({"export", destination(), "--json"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  std::vector<nlohmann::json> records;
  std::istringstream lines(exported.out);
  for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.front()["stage"], "preparing");
  // The summary is the last line, so the last progress record is the one before it. The check for
  // at least two records has to come first, as size() - 2 would wrap round below that.
  const nlohmann::json& finished = records[records.size() - 2];
  EXPECT_EQ(finished["stage"], "finished");
  EXPECT_EQ(finished["downloadedFiles"], 10);
  // Six keys are the stage, the error, and the files and bytes done and in total. A seventh,
  // failedFiles, comes when files failed, as a later test shows.
  EXPECT_EQ(finished.size(), 6u);
  EXPECT_EQ(records.back()["kind"], "summary");
  EXPECT_EQ(records.back()["exportedFiles"], 10);
  EXPECT_EQ(files().size(), 10u);

  // Off a terminal: a line per stage and per finished file, then what the
  // run did: this time every file was on disk already.
  auto plain = run({"export", destination()});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.err.find("preparing  listed 1 of 10 files\n"), std::string::npos) << plain.err;
  EXPECT_NE(plain.err.find("finished  10/10 files"), std::string::npos) << plain.err;
  EXPECT_TRUE(plain.err.ends_with("\nDownloaded now: 0 files, 0 B\nAlready on disk: 10 files, " +
                                  cli::formatBytes(static_cast<int64_t>(server.account().totalBytes())) +
                                  "\nFiles are in: " + destination() + "/Pixmora Download " + server.email() + "\n"))
      << plain.err;

  auto logout = run({"logout"});
  ASSERT_EQ(logout.status, 0) << logout.err;
  // The program has ended by now, so the test can open its store and look inside. Signing out
  // emptied the download records along with the credentials.
  auto db = DB::NewDB(Settings::databaseUri(home.path().string())).value();
  EXPECT_FALSE(db->GetCredentials().value().has_value());
  EXPECT_EQ(db->GetDownloadStats().value().Files, 0);
}

TEST_F(CliTest, BadInputGivesOneLineAndWritesNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"export", (out.path() / "missing").string()},
      {"export"},
      {"frobnicate"},
      {"export", destination(), "--colour"},
      {"export", destination(), "--transfers", "0"},
      {"export", destination(), "--transfers", "33"},
      {"export", destination(), "--transfers", "many"},
      {},
  };
  for (const auto& args : cases) {
    auto outcome = run(args);
    // Any status but 0 will do here; the test after this one pins the 2 of a mistyped command
    // line.
    EXPECT_NE(outcome.status, 0) << (args.empty() ? "" : args[0]);
    EXPECT_FALSE(outcome.err.empty());
  }
  EXPECT_FALSE(fs::exists(out.path() / "missing"));
  // No store exists yet, so these command lines were refused before anything was opened. The check
  // has to stay ahead of the export below, which gets further into the program.
  EXPECT_FALSE(fs::exists(home / ".pixmora.db"));
  EXPECT_EQ(run({"export", (out.path() / "missing").string()}).err,
            "pixmora-export: " + (out.path() / "missing").string() + ": not a directory\n");

  // These arguments are in order, so the run gets as far as the sign-in and fails there, still
  // without a file in the destination.
  auto notSignedIn = run({"export", destination()});
  EXPECT_EQ(notSignedIn.status, 1);
  EXPECT_EQ(notSignedIn.err, "pixmora-export: not signed in: run \"pixmora-export login\" first\n");
  EXPECT_TRUE(files().empty());
}

// Command lines as a user mistypes them: one line naming the word, a hint,
// exit status 2, and nothing started.
TEST_F(CliTest, UsageErrorsNameTheWordAndExitTwo) {
  const std::string hint = "Try 'pixmora-export --help' for more information.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each row compares the whole of standard error. The numbers lie just outside their ranges: 0
  // transfers under 1 to 32, a rate of 100 under 1K, a prune limit of -1 under 0. In the third row
  // the unknown option is named although a good command follows it.
  const Case cases[] = {
      {{"exprot", destination()}, "pixmora-export: unknown command 'exprot'\n" + hint},
      {{"--verbose"}, "pixmora-export: unknown option '--verbose'\n" + hint},
      {{"--verbose", "export", destination()}, "pixmora-export: unknown option '--verbose'\n" + hint},
      {{}, "pixmora-export: a command is required: login, status, export, verify, schedule or logout\n" + hint},
      {{"export", destination(), "--colour"}, "pixmora-export: unknown option or argument '--colour'\n" + hint},
      {{"export", destination(), "--transfers", "0"},
       "pixmora-export: --transfers: Value 0 not in range 1 to 32\n" + hint},
      {{"export"}, "pixmora-export: DEST is required\n" + hint},
      {{"export", destination(), "--only", "pictures"},
       "pixmora-export: --only: 'pictures' is neither photos nor videos\n" + hint},
      {{"export", destination(), "--exclude-folder", ""},
       "pixmora-export: --exclude-folder: the path is empty\n" + hint},
      {{"export", "--include-folder", "/", destination()},
       "pixmora-export: --include-folder: the path is empty\n" + hint},
      {{"export", destination(), "--include-folder", "a/**/b"},
       "pixmora-export: --include-folder: 'a/**/b': \"**\" stands only at the end, after the last \"/\"\n" + hint},
      {{"export", destination(), "--bwlimit", "fast"},
       "pixmora-export: --bwlimit must be a rate in bytes per second such as 800K or 2.5M (K = 1024), or off, not "
       "\"fast\"\n" +
           hint},
      {{"export", destination(), "--bwlimit", "100"},
       "pixmora-export: --bwlimit must be at least 1K, not \"100\"\n" + hint},
      {{"export", destination(), "--max-prune", "5"}, "pixmora-export: --max-prune requires --prune\n" + hint},
      {{"export", destination(), "--prune", "--max-prune", "-1"},
       "pixmora-export: --max-prune: must be 0 or more\n" + hint},
  };
  for (const Case& c : cases) {
    auto outcome = run(c.args);
    EXPECT_EQ(outcome.status, 2) << c.err;
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_FALSE(fs::exists(home / ".pixmora.db"));
  // Asking for help is no error: the status is 0 and the text goes to standard output, not to
  // standard error.
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Exit status: 0 done; 1 failed"), std::string::npos) << help.out;
}

// A flag wins over its variable; a setting that cannot be used is named; a
// sign-out without a sign-in says so instead of waiting for a browser.
TEST_F(CliTest, SettingsAndSignOutSayWhatIsWrongWithoutATimestamp) {
  ASSERT_EQ(run({"login"}).status, 0);
  // Appends to the usual environment, so a variable that env() already sets would then stand there
  // twice. That is why the API address further down is erased first and put in anew.
  auto withEnv = [&](std::vector<std::string> extra, const std::vector<std::string>& args) {
    std::vector<std::string> all = env();
    all.insert(all.end(), extra.begin(), extra.end());
    Process process(args, all);
    std::string stdoutText = process.output();
    std::string stderrText = process.errors();
    return Outcome{process.wait(), stdoutText, stderrText};
  };
  auto badVariable = withEnv({"PIXMORA_TRANSFERS=abc"}, {"export", destination()});
  // A setting that cannot be used ends with 1, unlike the 2 of a mistyped command line.
  EXPECT_EQ(badVariable.status, 1);
  EXPECT_EQ(badVariable.err, "pixmora-export: PIXMORA_TRANSFERS must be a positive whole number, not \"abc\"\n");
  // The same bad variable does no harm once the flag is given, so it is judged only where its
  // value is needed.
  auto flagWins = withEnv({"PIXMORA_TRANSFERS=abc"}, {"export", destination(), "--transfers", "4"});
  EXPECT_EQ(flagWins.status, 0) << flagWins.err;
  EXPECT_EQ(files().size(), 10u);
  auto badRate = withEnv({"PIXMORA_BWLIMIT=2.5MB"}, {"export", destination()});
  EXPECT_EQ(badRate.status, 1);
  // 2.5M would be a rate, 2.5MB is not: the unit is a single letter.
  EXPECT_EQ(badRate.err,
            "pixmora-export: PIXMORA_BWLIMIT must be a rate in bytes per second such as 800K or 2.5M (K = 1024), or "
            "off, not \"2.5MB\"\n");
  auto rateFlagWins = withEnv({"PIXMORA_BWLIMIT=2.5MB"}, {"export", destination(), "--bwlimit", "64M"});
  EXPECT_EQ(rateFlagWins.status, 0) << rateFlagWins.err;

  std::vector<std::string> badUrl = env();
  std::erase_if(badUrl, [](const std::string& e) { return e.starts_with("PIXMORA_API_URL="); });
  badUrl.push_back("PIXMORA_API_URL=api.example.com");
  Process process({"status"}, badUrl);
  (void)process.output();
  EXPECT_EQ(process.errors(),
            "pixmora-export: PIXMORA_API_URL must be an address starting with https:// or http://, not "
            "\"api.example.com\"\n");
  EXPECT_EQ(process.wait(), 1);

  ASSERT_EQ(run({"logout"}).status, 0);
  // The first sign-out removed the credentials, so the second has nothing to end and must return
  // without opening a browser.
  auto again = run({"logout"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "pixmora-export: not signed in\n");
}

// Without a display and a browser, or with --no-browser, logout forgets the
// sign-in here at once, says where the service's sign-in ends, and never
// waits for a browser that cannot come.
TEST_F(CliTest, LogoutWithoutABrowserSignsOutHereAndSaysWhereTheServiceEnds) {
  // The program is left without a browser setting, and env() names no display either. Just the
  // sign-out runs like this: the sign-ins and exports of the loop go through run(), which keeps
  // the scripted browser.
  std::vector<std::string> headless = env();
  std::erase_if(headless, [](const std::string& e) { return e.starts_with("BROWSER="); });
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag ? "--no-browser" : "no display");
    ASSERT_EQ(run({"login"}).status, 0);
    ASSERT_EQ(run({"export", destination()}).status, 0);
    std::vector<std::string> args = {"logout"};
    if (flag) args.push_back("--no-browser");
    // In the round with the flag a browser is set and could be opened, so the flag alone has to
    // keep it closed.
    Process process(args, flag ? env() : headless);
    (void)process.output();
    EXPECT_EQ(process.errors(),
              "Signed out on this machine. The sign-in at the service was not ended: to end it, open " +
                  server.authUrl() + "/logout in a browser.\n");
    EXPECT_EQ(process.wait(), 0);
    auto db = DB::NewDB(Settings::databaseUri(home.path().string())).value();
    EXPECT_FALSE(db->GetCredentials().value().has_value());
    // The sign-out without a browser empties the store like the one with it, so each round signs
    // in and exports anew.
    EXPECT_EQ(db->GetDownloadStats().value().Files, 0);
    EXPECT_EQ(run({"status"}).status, 1);
  }
}

// The root folder itself given as DEST is taken as that root folder, not
// as a folder to make a second one in.
TEST_F(CliTest, TheRootFolderGivenAsDestIsUsedAsIt) {
  ASSERT_EQ(run({"login"}).status, 0);
  ASSERT_EQ(run({"export", destination()}).status, 0);
  std::vector<std::string> before = files();
  std::string root = destination() + "/Pixmora Download " + server.email();
  server.clearLog();
  auto outcome = run({"export", root});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // The message names both the folder that was given and its parent, which is the destination the
  // run really uses.
  EXPECT_NE(outcome.err.find("pixmora-export: " + root + " is the root folder of this account's export; using " +
                             destination() + "\n"),
            std::string::npos)
      << outcome.err;
  // No download shows that the files were recognised as those of the first run. A second root
  // folder inside the first would have added files to the list compared below.
  EXPECT_EQ(server.countRequests(devserver::Endpoint::Download), 0u);
  EXPECT_EQ(files(), before);
  auto verified = run({"verify", root});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

TEST_F(CliTest, FailedRunExitsOneWithTheMessage) {
  ASSERT_EQ(run({"login"}).status, 0);
  devserver::Faults faults;
  // The count is asked for before the downloads, so its failure ends the whole run with 1. A run
  // that finishes but leaves files out ends with 3.
  faults.endpoints = {{.endpoint = devserver::Endpoint::Count, .status = 400}};
  server.setFaults(faults);
  auto outcome = run({"export", destination(), "--json"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("pixmora-export: could not fetch media count from api: "
                             "unexpected status code: 400 Bad Request"),
            std::string::npos)
      << outcome.err;
}

TEST_F(CliTest, FilesThatFailExitThreeNamingEachAndTheNextRunFetchesOnlyThem) {
  ASSERT_EQ(run({"login"}).status, 0);
  devserver::Faults faults;
  // Media 2 comes with a checksum that its bytes do not match, so the download arrives and is then
  // turned down.
  faults.md5Wrong = devserver::MediaSet::of({"2"});
  server.setFaults(faults);
  auto outcome = run({"export", destination()});
  EXPECT_EQ(outcome.status, 3) << outcome.err;
  EXPECT_NE(outcome.err.find("pixmora-export: 1 file could not be downloaded\n  "), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find(": could not download file: md5sum mismatch: "), std::string::npos) << outcome.err;
  server.setFaults({});
  server.clearLog();
  EXPECT_EQ(run({"export", destination()}).status, 0);
  // The log was cleared before this run, so the one download is the file that failed. The nine
  // others were kept, and the failed one was not recorded as done.
  EXPECT_EQ(server.countRequests(devserver::Endpoint::Download), 1u);
}

// --notify: the desktop hears of an export that failed or left files out,
// on the session bus the environment names, and of nothing else; without a
// bus the export ends as it would have.
TEST_F(CliTest, NotifyTellsTheDesktopOfAFailedExportOrFilesLeftOut) {
  auto bus = testing::PrivateSessionBus::start();
  // Where no bus daemon can be started the test is skipped, not failed, since that says nothing
  // about the program.
  if (!bus) GTEST_SKIP() << "dbus-daemon cannot be started here (scripts/install-deps installs it)";
  testing::NotificationRecorder service(bus->address());
  ASSERT_EQ(run({"login"}).status, 0);
  auto withBus = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = env();
    all.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus->address());
    Process process(args, all);
    std::string stdoutText = process.output();
    std::string stderrText = process.errors();
    return Outcome{process.wait(), stdoutText, stderrText};
  };
  // Builds the notice in full, with the application's name and icon, so that the comparison covers
  // these fields too and not just the two texts.
  auto notice = [&](const std::string& summary, const std::string& body) {
    return testing::NotifyCall{.appName = "Pixmora Exporter",
                               .appIcon = "com.pixmora.Exporter",
                               .summary = summary,
                               .body = body,
                               .desktopEntry = "com.pixmora.Exporter"};
  };
  devserver::Faults oneWrong;
  oneWrong.md5Wrong = devserver::MediaSet::of({"2"});
  devserver::Faults noCount;
  noCount.endpoints = {{.endpoint = devserver::Endpoint::Count, .status = 400}};
  struct Case {
    std::string what;
    devserver::Faults faults;
    std::vector<std::string> args;
    int status;
    std::vector<testing::NotifyCall> calls;
  };
  const Case cases[] = {
      {"files left out",
       oneWrong,
       {"export", destination(), "--notify"},
       3,
       {notice("Export finished", "1 file could not be downloaded")}},
      {"failed",
       noCount,
       {"export", destination(), "--notify"},
       1,
       {notice("Export failed", "could not fetch media count from api: unexpected status code: 400 Bad Request")}},
      {"failed, with --json",
       noCount,
       {"export", destination(), "--json", "--notify"},
       1,
       {notice("Export failed", "could not fetch media count from api: unexpected status code: 400 Bad Request")}},
      {"failed without --notify", noCount, {"export", destination()}, 1, {}},
      {"every file exported", {}, {"export", destination(), "--notify"}, 0, {}},
  };
  // The recorder returns everything since its start, so this marks where a case's own calls begin.
  // If it is 1 and two calls are there after the run, just the one at index 1 is compared.
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.setFaults(c.faults);
    auto outcome = withBus(c.args);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    auto calls = service.calls();
    // Guards the iterator arithmetic below: with fewer calls than before, the range would begin
    // behind its end.
    ASSERT_GE(calls.size(), before);
    EXPECT_EQ(std::vector<testing::NotifyCall>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
              c.calls);
    before = calls.size();
    EXPECT_EQ(outcome.err.find("desktop notice"), std::string::npos) << outcome.err;
  }

  // Signed out: a scheduled export must say so, not fail unseen.
  ASSERT_EQ(run({"logout"}).status, 0);
  // Signed out, the run ends before it can list anything, and the desktop must hear of that as
  // well.
  auto signedOut = withBus({"export", destination(), "--notify"});
  EXPECT_EQ(signedOut.status, 1);
  EXPECT_EQ(service.calls().back(), notice("Export failed", "not signed in: run \"pixmora-export login\" first"));
  ASSERT_EQ(run({"login"}).status, 0);

  // No bus in the environment: nothing to send to, and nothing said of it.
  server.setFaults(oneWrong);
  // The last row of the table put every file on disk. Emptying the destination makes the run fetch
  // media 2 again and so meet its wrong checksum.
  fs::remove_all(destination());
  fs::create_directories(destination());
  auto noBus = run({"export", destination(), "--notify"});
  EXPECT_EQ(noBus.status, 3);
  EXPECT_EQ(noBus.err.find("desktop notice"), std::string::npos) << noBus.err;
}

// A session bus without a notification service: the export's outcome
// stands, and a line says why no notice came.
TEST_F(CliTest, NotifyWithoutANotificationServiceSaysSoAndKeepsTheOutcome) {
  auto bus = testing::PrivateSessionBus::start();
  if (!bus) GTEST_SKIP() << "dbus-daemon cannot be started here (scripts/install-deps installs it)";
  ASSERT_EQ(run({"login"}).status, 0);
  devserver::Faults oneWrong;
  oneWrong.md5Wrong = devserver::MediaSet::of({"2"});
  server.setFaults(oneWrong);
  std::vector<std::string> all = env();
  all.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus->address());
  Process process({"export", destination(), "--notify"}, all);
  (void)process.output();
  std::string err = process.errors();
  // The 3 belongs to the files left out. A notice that could not be delivered adds a line and
  // leaves the status alone.
  EXPECT_EQ(process.wait(), 3) << err;
  EXPECT_NE(err.find("pixmora-export: 1 file could not be downloaded\n"), std::string::npos) << err;
  EXPECT_NE(err.find("pixmora-export: could not send the desktop notice: the notification service did not take the "
                     "notice: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: "),
            std::string::npos)
      << err;
}

// status --json: the sign-in and the last run in one object, for a
// monitoring script, with the exit status of status.
TEST_F(CliTest, StatusAsJsonGivesTheSignInAndTheLastRunInOneObject) {
  auto signedOut = run({"status", "--json"});
  EXPECT_EQ(signedOut.status, 1);
  // Signed out, the object still has all six keys, with null where nothing can be known, so a
  // script can read it in the same way in both cases.
  EXPECT_EQ(signedOut.out, R"({"signedIn":false,"email":"","bytesUsed":null,"files":null,"error":"","lastRun":null})"
                           "\n");
  EXPECT_EQ(signedOut.err, "");

  ASSERT_EQ(run({"login"}).status, 0);
  devserver::Faults oneWrong;
  oneWrong.md5Wrong = devserver::MediaSet::of({"2"});
  server.setFaults(oneWrong);
  ASSERT_EQ(run({"export", destination()}).status, 3);
  server.setFaults({});
  auto status = run({"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  ASSERT_TRUE(status.out.ends_with("}\n")) << status.out;
  EXPECT_EQ(std::count(status.out.begin(), status.out.end(), '\n'), 1) << status.out;
  // The ordered type keeps the keys as they were written. The plain one sorts them, and a changed
  // order would go unnoticed.
  auto object = nlohmann::ordered_json::parse(status.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"signedIn", "email", "bytesUsed", "files", "error", "lastRun"}));
  EXPECT_EQ(object["signedIn"], true);
  EXPECT_EQ(object["email"], server.email());
  EXPECT_EQ(object["bytesUsed"], server.account().totalBytes());
  EXPECT_EQ(object["files"], 10);
  EXPECT_EQ(object["error"], "");
  const auto& last = object["lastRun"];
  // The outcome is "finished" although a file failed: it tells that the run came to its end, and
  // the error tells what was left out. The counts agree, 9 exported and 1 failed out of 10 listed.
  EXPECT_EQ(last["outcome"], "finished");
  EXPECT_EQ(last["error"], "1 file could not be downloaded");
  EXPECT_EQ(last["listedFiles"], 10);
  EXPECT_EQ(last["exportedFiles"], 9);
  EXPECT_EQ(last["failedFiles"], 1);
  ASSERT_EQ(last["failures"].size(), 1u);
  EXPECT_EQ(last["failures"][0]["id"], "2");
  EXPECT_EQ(last["rootFolder"], destination() + "/Pixmora Download " + server.email());

  // The service cannot be asked: the object still comes, saying why.
  devserver::Faults noCount;
  noCount.endpoints = {{.endpoint = devserver::Endpoint::Count, .status = 400}};
  server.setFaults(noCount);
  // The service can still be reached but does not give the count, so "files" is null and the
  // reason stands in "error". The last run comes from the store and is there all the same.
  auto failing = run({"status", "--json"});
  EXPECT_EQ(failing.status, 1);
  auto partial = nlohmann::json::parse(failing.out);
  EXPECT_EQ(partial["signedIn"], true);
  EXPECT_EQ(partial["files"], nullptr);
  EXPECT_EQ(partial["error"], "unexpected status code: 400 Bad Request");
  EXPECT_EQ(partial["lastRun"]["failedFiles"], 1);
  EXPECT_EQ(failing.err, "pixmora-export: unexpected status code: 400 Bad Request\n");
  // The text stays as it was.
  server.setFaults({});
  auto text = run({"status"});
  EXPECT_TRUE(text.out.starts_with("signed in as " + server.email() + "\nstorage used: ")) << text.out;
}

// Every line of a --json output, parsed.
std::vector<nlohmann::json> jsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  // parse throws at a line that is not JSON, an empty one included, which ends the test as failed.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// A run of each kind of file: one downloaded now, the rest already on disk,
// one the service answers 404 for, one whose bytes never match. The run
// ends with what it did, off a terminal as lines after the "finished" one,
// with --json as a "summary" record after the "finished" record, which
// keeps its keys and still counts every row done.
TEST_F(CliTest, AnExportAfterAFolderWasRenamedEndsCountingTheFilesItMoved) {
  ASSERT_EQ(run({"login"}).status, 0);
  ASSERT_EQ(run({"export", destination()}).status, 0);
  const devserver::Account& before = server.account();
  const std::string folder = before.media()[*before.findMedia("2")].directoryId;
  // The folder to be renamed must not be the account's first one; the test stops here if the
  // generated account ever puts media 2 there.
  ASSERT_NE(folder, before.directories().front().id);
  // The media in that folder or below it, and their bytes.
  auto below = [&](const devserver::Media& m) {
    // Climbs from the file's own directory through the parents. A directory that is not found
    // gives a null pointer, which ends the climb above the topmost one.
    for (const devserver::Directory* d = before.findDirectory(m.directoryId); d != nullptr;
         d = before.findDirectory(d->parentId)) {
      if (d->id == folder) return true;
    }
    return false;
  };
  int64_t movedFiles = 0, movedBytes = 0;
  for (const devserver::Media& m : before.media()) {
    // The comma keeps both additions under the if; with a semicolon the bytes of files elsewhere
    // would be added too.
    if (below(m)) ++movedFiles, movedBytes += static_cast<int64_t>(m.size);
  }
  ASSERT_GT(movedFiles, 0);

  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "plain");
    // Each round gives a different name, because the run of the first round has already moved the
    // files to the first one.
    ASSERT_TRUE(server.renameDirectory(folder, json ? "Renamed again" : "Renamed at the service").has_value());
    server.clearLog();
    std::vector<std::string> args = {"export", destination()};
    if (json) args.push_back("--json");
    auto outcome = run(args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // The new folder was filled without a download, and ten files are still there, so the old
    // copies were moved and not fetched again or doubled.
    EXPECT_EQ(server.countRequests(devserver::Endpoint::Download), 0u);
    EXPECT_EQ(files().size(), 10u);
    if (!json) {
      EXPECT_NE(outcome.err.find("\nMoved on disk: " + cli::formatFiles(movedFiles) + ", " +
                                 cli::formatBytes(movedBytes) + "\n"),
                std::string::npos)
          << outcome.err;
      continue;
    }
    nlohmann::json summary = jsonLines(outcome.out).back();
    EXPECT_EQ(summary["kind"], "summary");
    EXPECT_EQ(summary["movedFiles"], movedFiles);
    EXPECT_EQ(summary["movedBytes"], movedBytes);
    EXPECT_EQ(summary["exportedFiles"], 0);
    // Moved files are not counted as present: with 3 moved, 7 would be left here.
    EXPECT_EQ(summary["presentFiles"], 10 - movedFiles);
  }
}

TEST_F(CliTest, AnExportEndsWithWhatItDidDownloadedOnDiskGoneAndFailed) {
  ASSERT_EQ(run({"login"}).status, 0);
  devserver::Faults first;
  // Media 2 and 3 fail in the first run, which leaves 8 of the 10 files on disk.
  first.md5Wrong = devserver::MediaSet::of({"2", "3"});
  server.setFaults(first);
  ASSERT_EQ(run({"export", destination()}).status, 3);
  auto kept = files();
  ASSERT_EQ(kept.size(), 8u);
  // Sorting fixes which file is taken, whatever order the directory gives.
  std::sort(kept.begin(), kept.end());
  const fs::path removed = kept.back();
  const auto removedBytes = static_cast<int64_t>(fs::file_size(removed));
  int64_t presentBytes = 0;
  for (const auto& file : kept) presentBytes += static_cast<int64_t>(fs::file_size(file));
  // The sum covers all eight files; less the removed one it is the size of the seven that the runs
  // below find in place.
  presentBytes -= removedBytes;
  const std::string root = destination() + "/Pixmora Download " + server.email();

  devserver::Faults second;
  // Media 2 is now gone at the service and 3 still fails. With one file deleted on disk, a run
  // meets all four kinds at once: 1 downloaded, 7 present, 1 gone and 1 failed make 10.
  second.missing = devserver::MediaSet::of({"2"});
  second.md5Wrong = devserver::MediaSet::of({"3"});
  server.setFaults(second);
  const std::string breakdown =
      "Downloaded now: 1 file, " + cli::formatBytes(removedBytes) + "\nAlready on disk: 7 files, " +
      cli::formatBytes(presentBytes) +
      "\nNo longer at the service: 1 file\nCould not be downloaded: 1 file\nFiles are in: " + root + "\n";
  const std::string failed = "pixmora-export: 1 file could not be downloaded, 1 is no longer at the service\n  ";
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "plain");
    // Deleted anew in each round, because the round before has downloaded it again.
    fs::remove(removed);
    std::vector<std::string> args = {"export", destination()};
    if (json) args.push_back("--json");
    auto outcome = run(args);
    EXPECT_EQ(outcome.status, 3) << outcome.err;
    EXPECT_TRUE(fs::exists(removed));
    // Off a terminal the lines after the "finished" one; with --json the
    // summary is a record, and standard error tells only what failed.
    // The file that failed is counted apart from the files done.
    size_t at = outcome.err.find(json ? failed : "\nfinished  9/10 files  ");
    ASSERT_NE(at, std::string::npos) << outcome.err;
    if (!json) {
      // The position found is that of the line feed in front of the line, so the line begins at +
      // 1 and runs up to the next line feed.
      std::string finishedLine = outcome.err.substr(at + 1, outcome.err.find('\n', at + 1) - at - 1);
      EXPECT_TRUE(finishedLine.ends_with("  1 failed")) << finishedLine;
    }
    // In the plain form the text after the "finished" line is compared, breakdown first; with
    // --json the comparison begins at the failure message, which is searched for directly.
    std::string end = outcome.err.substr(json ? at : outcome.err.find('\n', at + 1) + 1);
    const std::string expected = (json ? "" : breakdown) + failed;
    EXPECT_EQ(end.substr(0, expected.size()), expected) << outcome.err;
    // substr throws when its start lies behind the end. Limited by min, a text that is too short
    // becomes an empty failure line, and the checks report it.
    std::string failure = end.substr(std::min(expected.size(), end.size()));
    EXPECT_TRUE(std::regex_match(failure, std::regex("[^\n]+: could not download file: md5sum mismatch: [^\n]+\n")))
        << failure;
    if (!json) {
      EXPECT_EQ(outcome.out, "");
      continue;
    }
    auto records = jsonLines(outcome.out);
    ASSERT_GE(records.size(), 2u);
    const nlohmann::json& finished = records[records.size() - 2];
    // The file that failed is counted apart, its bytes left out of those done.
    const auto total = finished["totalBytes"].get<int64_t>();
    const auto failedBytes = static_cast<int64_t>(server.account().media()[*server.account().findMedia("3")].size);
    // Nine files are done although just eight are on disk: 1 downloaded, 7 present and the 1 gone
    // at the service, which needs no more work. The failed one is left out of the files and of the
    // bytes.
    EXPECT_EQ(finished, nlohmann::json::parse(
                            R"({"stage":"finished","error":"1 file could not be downloaded, 1 is no longer at the )"
                            R"(service","downloadedFiles":9,"totalFiles":10,"downloadedBytes":)" +
                            std::to_string(total - failedBytes) + R"(,"totalBytes":)" + std::to_string(total) +
                            R"(,"failedFiles":1})"));
    nlohmann::json summary = records.back();
    ASSERT_EQ(summary["failures"].size(), 1u);
    EXPECT_TRUE(
        summary["failures"][0]["reason"].get<std::string>().starts_with("could not download file: md5sum mismatch: "))
        << summary;
    EXPECT_EQ(summary["failures"][0]["id"], "3");
    // The path in the record must be the text before ": could not" in the failure line, so both
    // outputs name the file alike.
    EXPECT_EQ(failure.substr(0, failure.find(": could not")), summary["failures"][0]["path"].get<std::string>());
    // The failures and the two times have been checked by themselves and are taken out, so the
    // rest can be compared as a whole. A key added to the summary later fails this comparison
    // until it is listed here.
    summary.erase("failures");
    for (const char* time : {"startedAt", "endedAt"}) {
      EXPECT_GT(summary[time].get<int64_t>(), 0) << time;
      summary.erase(time);
    }
    EXPECT_EQ(summary, nlohmann::json({{"kind", "summary"},
                                       {"outcome", "finished"},
                                       {"error", "1 file could not be downloaded, 1 is no longer at the service"},
                                       {"destination", destination()},
                                       {"rootFolder", root},
                                       {"listedFiles", 10},
                                       {"listedBytes", finished["totalBytes"]},
                                       {"exportedFiles", 1},
                                       {"exportedBytes", removedBytes},
                                       {"presentFiles", 7},
                                       {"presentBytes", presentBytes},
                                       {"failedFiles", 1},
                                       {"notFoundFiles", 1},
                                       {"verifiedFiles", 8},
                                       {"unverifiableFiles", 0},
                                       {"removedFiles", 0},
                                       {"prunedFiles", 0},
                                       {"prunedInto", ""},
                                       {"pruneHeldBack", ""},
                                       {"movedFiles", 0},
                                       {"movedBytes", 0}}));
    EXPECT_TRUE(outcome.out.starts_with(R"({"stage":"preparing")")) << outcome.out;
    // Parsing loses the order of the keys, so the raw text is used. The search starts at size() -
    // 2, ahead of the final line feed, and thus finds the one that ends the line before; the last
    // line begins one further on.
    EXPECT_TRUE(outcome.out.substr(outcome.out.rfind("\n", outcome.out.size() - 2) + 1)
                    .starts_with(R"({"kind":"summary","startedAt":)"))
        << outcome.out;
  }
}

// Files of media removed at the service: moved aside with --prune, told in
// the --json summary and by status; held back with a line saying why.
TEST_F(CliTest, PruneMovesRemovedFilesAsideAndSaysWhyWhenItHoldsBack) {
  ASSERT_EQ(run({"login"}).status, 0);
  ASSERT_EQ(run({"export", destination()}).status, 0);
  ASSERT_EQ(files().size(), 10u);
  const std::string email = server.email();

  devserver::Faults faults;
  faults.unlisted = devserver::MediaSet::of({"4"});
  server.setFaults(faults);
  // One file of ten is exactly a tenth and not more than that, so the limit of 10 percent lets
  // this prune through.
  auto pruned = run({"export", destination(), "--prune", "--json"});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  auto records = jsonLines(pruned.out);
  ASSERT_FALSE(records.empty());
  const nlohmann::json& summary = records.back();
  EXPECT_EQ(summary["kind"], "summary");
  EXPECT_EQ(std::tie(summary["removedFiles"], summary["prunedFiles"], summary["pruneHeldBack"]),
            std::make_tuple(nlohmann::json(1), nlohmann::json(1), nlohmann::json("")));
  fs::path movedInto = summary["prunedInto"].get<std::string>();
  // The folder for removed files stands beside the root folder in the same destination, with a
  // folder for the day inside. files() looks through both, which is why it still counts ten: nine
  // in the export and one moved aside.
  EXPECT_EQ(movedInto.parent_path(), fs::path(destination()) / ("Pixmora Removed " + email));
  EXPECT_TRUE(std::regex_match(movedInto.filename().string(), std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]")))
      << movedInto;
  EXPECT_EQ(files().size(), 10u);  // nothing deleted
  auto status = run({"status"});
  EXPECT_NE(
      status.out.find("  Removed at the service: 1 file, moved aside\n  Moved into: " + movedInto.string() + "\n"),
      std::string::npos)
      << status.out;

  // One more removed: more than a tenth of what is left, so it stays.
  faults.unlisted = devserver::MediaSet::of({"4", "5"});
  server.setFaults(faults);
  auto held = run({"export", destination(), "--prune"});
  // Held back, the prune that was asked for did not happen: a status of its own.
  EXPECT_EQ(held.status, 4) << held.err;
  // The first prune left 9 files in the export. One of them is 1 / 9, about 11 percent, and so
  // over the limit that one of ten just met.
  const std::string why = "more than 10% of the export (1 of 9 files); --max-prune-percent lifts that";
  EXPECT_NE(held.err.find("\nRemoved at the service: 1 file\nNot moved: " + why + "\n"), std::string::npos) << held.err;
  EXPECT_NE(held.err.find("pixmora-export: did not move the 1 file removed at the service: " + why + "\n"),
            std::string::npos)
      << held.err;
  EXPECT_EQ(files().size(), 10u);
  // The reason goes to the log too, where it can still be read after a run that nobody watched.
  EXPECT_NE(
      testing::readText(home / ".pixmora.log").find("ERROR | did not move the 1 file removed at the service: " + why),
      std::string::npos);
  // A run that means it lifts the guard.
  auto lifted = run({"export", destination(), "--prune", "--max-prune-percent", "20"});
  // At 20 percent, 1 of 9 files is within the limit, and the same prune goes through.
  EXPECT_EQ(lifted.status, 0) << lifted.err;
  EXPECT_NE(lifted.err.find("\nRemoved at the service: 1 file, moved aside\n"), std::string::npos) << lifted.err;
  EXPECT_EQ(files().size(), 10u);  // moved aside, not deleted
}

// Each line of `out` is one JSON record; the last one's stage and error
// (the summary after a finished run is no progress record).
std::pair<std::string, std::string> lastRecord(const std::string& out) {
  std::string last;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    // Records with a "kind" are passed over, which leaves the last progress record, whether or not
    // a summary follows it.
    if (nlohmann::json::accept(line) && nlohmann::json::parse(line).contains("kind")) continue;
    last = line;
  }
  if (last.empty()) return {};
  auto record = nlohmann::json::parse(last);
  // value() gives an empty string for a key that is not there instead of throwing. Output without
  // a progress record gives two empty strings, which the comparisons then report.
  return {record.value("stage", ""), record.value("error", "")};
}

TEST_F(CliTest, AFailedRefreshAtStartKeepsTheSignInAndEndsTheExportWithAFailedRecord) {
  ASSERT_EQ(run({"login"}).status, 0);
  devserver::Faults faults;
  // The token endpoint answers 500, which says nothing about the sign-in itself, so the
  // credentials have to be kept. A refresh that is refused would end the sign-in instead.
  faults.endpoints.push_back(
      {.endpoint = devserver::Endpoint::Token, .action = devserver::FaultAction::Status, .status = 500});
  server.setFaults(faults);
  auto outcome = run({"export", destination(), "--json"});
  EXPECT_EQ(outcome.status, 1);
  const std::string message =
      R"(could not refresh the sign-in: unexpected response: {"error":"injected","status":500})";
  EXPECT_EQ(lastRecord(outcome.out), std::make_pair(std::string("failed"), message));
  // The record holds the bare message; the remark about still being signed in is added for the
  // person reading standard error.
  EXPECT_EQ(outcome.err, "pixmora-export: " + message + " (you are still signed in: try again later)\n");
  EXPECT_TRUE(files().empty());

  // Once the service is well again, so is the export, with no new sign-in.
  server.setFaults({});
  auto again = run({"export", destination(), "--json"});
  // The same sign-in serves again once the fault is gone, which shows that the failed refresh did
  // not mark it as not valid.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(lastRecord(again.out).first, "finished");
}

// Bytes that are not UTF-8 in a directory's answer, its reason phrase or
// the refreshed tokens end in a failure told in words, never in a crash: a
// directory's fails the files inside it, the tokens' the whole run.
TEST_F(CliTest, AnswersThatAreNotUtf8EndInAFailureNeverACrash) {
  ASSERT_EQ(run({"login"}).status, 0);
  struct Case {
    devserver::Endpoint endpoint;
    std::string raw;
    std::string error;
  };
  // The byte 0xFF does not occur in UTF-8. Here it stands inside a name in an otherwise
  // well-formed object, so the parser gets as far as that string, while a body of this one byte
  // fails at its first column.
  const std::string badName = "{\"id\":\"d\",\"name\":\"\xFF\",\"parent_id\":\"\"}";
  const Case cases[] = {
      {devserver::Endpoint::Directory, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n\xFF",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: "
       "'\\xFF'"},
      {devserver::Endpoint::Directory,
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(badName.size()) + "\r\n\r\n" + badName,
       "invalid string: ill-formed UTF-8 byte; last read: '\"\\xFF'"},
      {devserver::Endpoint::Directory, "HTTP/1.1 500 \xFF\xFE\r\nContent-Length: 0\r\n\r\n",
       "unexpected status code: 500 \\xFF\\xFE"},
      {devserver::Endpoint::Token, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n\xFF",
       "could not refresh the sign-in: [json.exception.parse_error.101] parse error at line 1, column 1: "
       "syntax error while parsing value - invalid literal; last read: '\\xFF'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    devserver::Faults faults;
    // A raw answer is sent byte for byte, so each row writes out its own status line and a
    // Content-Length that has to fit its body: 1 for the lone byte, the length of the text for the
    // object.
    faults.endpoints.push_back({.endpoint = c.endpoint, .action = devserver::FaultAction::Raw, .raw = c.raw});
    server.setFaults(faults);
    auto outcome = run({"export", destination(), "--json"});
    // lastRecord checks each line with the JSON parser, which refuses text that is not UTF-8. A
    // byte copied into the output as it came would be caught here.
    auto [stage, error] = lastRecord(outcome.out);
    if (c.endpoint == devserver::Endpoint::Directory) {
      EXPECT_EQ(outcome.status, 3) << outcome.err;
      EXPECT_EQ(stage, "finished");
      EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
    } else {
      EXPECT_EQ(outcome.status, 1) << outcome.err;
      EXPECT_EQ(stage, "failed");
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    server.setFaults({});
  }
}

// Ctrl-C during any command says what was stopped, what is kept and how to
// go on: the service answers slowly, so each is waiting for it when stopped.
TEST_F(CliTest, InterruptingAnyCommandSaysWhatStoppedAndHowToGoOn) {
  ASSERT_EQ(run({"login"}).status, 0);
  // The export gives verify a last run to check; without one it would stop for another reason than
  // the signal.
  ASSERT_EQ(run({"export", destination()}).status, 0);
  devserver::Faults slow;
  slow.latency = std::chrono::milliseconds(5000);
  server.setFaults(slow);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"verify", destination()}, "Stopped. Nothing was changed: run verify again to check the export.\n"},
      {{"export", destination(), "--dry-run"},
       "Stopped. The dry run changed nothing: run it again to see the whole plan.\n"},
      {{"status"}, "Stopped. Nothing was changed.\n"},
      {{"logout"}, "Stopped. You are still signed in: run pixmora-export logout again to sign out.\n"},
  };
  for (const auto& [args, said] : cases) {
    SCOPED_TRACE(args[0]);
    Process process(args, env());
    // The signal comes after 1.5 seconds, time enough for the program to start, while an answer
    // takes 5. It therefore falls into the wait for the service.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    process.signal(SIGINT);
    (void)process.output();
    std::string err = process.errors();
    EXPECT_TRUE(err.ends_with(said)) << err;
    // 130 is 128 + 2, the number of SIGINT, as a shell would report it.
    EXPECT_EQ(process.wait(), 130);
  }
  server.setFaults({});
  EXPECT_EQ(run({"status"}).status, 0);  // still signed in
}

// Two files of 1 MiB, for a run killed in the middle of one.
class CliResumeTest : public CliTest {
 protected:
  CliResumeTest() : CliTest(testing::fixedSizeAccount(2, 1 << 20)) {}
};

TEST_F(CliResumeTest, InterruptStopsTheRunKeepsWhatItReceivedAndTheNextRunAsksOnlyForTheRest) {
  ASSERT_EQ(run({"login"}).status, 0);
  devserver::Faults faults;
  faults.rateLimit = 256 * 1024;  // four seconds a file, both at once
  server.setFaults(faults);
  {
    Process process({"export", destination(), "--json"}, env());
    // Stopped once a transfer has written some of its file; the few records
    // meanwhile wait in the pipe.
    for (int polls = 0;; ++polls) {
      // 6000 polls of 10 ms bound the wait to about a minute, plus the time for looking through
      // the folder.
      ASSERT_LT(polls, 6000) << "no partial file ever grew";
      bool receiving = false;
      for (const auto& file : files()) {
        std::error_code gone;  // renamed meanwhile
        // A file can be renamed between the listing and this call. The form with an error code
        // does not throw then, but returns the largest value of its type, which would pass for a
        // size above 0; "!gone" turns it down.
        receiving = receiving || (file.ends_with("+partial") && fs::file_size(file, gone) > 0 && !gone);
      }
      if (receiving) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    process.signal(SIGINT);
    process.output();
    std::string err = process.errors();
    EXPECT_TRUE(err.ends_with("Stopped. Run the same command to resume.\n")) << err;
    EXPECT_EQ(process.wait(), 130);
  }
  // What the stopped transfers received stays in their partial files.
  std::multiset<std::string> held;  // "bytes=SIZE-" for each
  uint64_t heldBytes = 0, doneBytes = 0;
  for (const auto& file : files()) {
    if (!file.ends_with("+partial")) {
      // A file that was finished before the stop is not asked for again, so its bytes are kept
      // apart from those of the partial files.
      doneBytes += fs::file_size(file);
      continue;
    }
    EXPECT_GT(fs::file_size(file), 0u) << file;
    // The first missing byte has the size as its index: a partial file of 300,000 bytes goes on at
    // "bytes=300000-". Two partial files may be of the same size, hence the multiset.
    held.insert("bytes=" + std::to_string(fs::file_size(file)) + "-");
    heldBytes += fs::file_size(file);
  }
  ASSERT_FALSE(held.empty());

  server.setFaults({});
  server.clearLog();
  auto resumed = run({"export", destination(), "--json"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(files().size(), 2u);
  for (const auto& file : files()) EXPECT_EQ(file.find("+partial"), std::string::npos) << file;
  // Each partial file was gone on from where it ended: the service sent
  // only the bytes that were missing.
  std::multiset<std::string> asked;
  uint64_t served = 0;
  for (const auto& request : server.requestLog()) {
    if (request.endpoint != devserver::Endpoint::Download) continue;
    served += request.bodyBytes;
    if (request.range.empty()) continue;
    asked.insert(request.range);
    // 206 says that the service sent the rest alone; with 200 it would have sent the file from its
    // beginning.
    EXPECT_EQ(request.status, 206) << request.range;
  }
  EXPECT_EQ(asked, held);
  // Two files of 1,048,576 bytes make 2,097,152. Were both partial files 300,000 bytes long, the
  // service would have to send 1,497,152 and not a byte more.
  EXPECT_EQ(served, server.account().totalBytes() - doneBytes - heldBytes);
  auto verified = run({"verify", destination()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

TEST_F(CliResumeTest, AKilledExportsPartialFileIsContinuedUnderIfRangeAndVerifies) {
  ASSERT_EQ(run({"login"}).status, 0);
  devserver::Faults faults;
  // With an ETag on the first answer, the later request can name it in If-Range and be sure to go
  // on with the same content.
  faults.downloadEtag = "v1";
  faults.rateLimit = 256 * 1024;  // four seconds a file, one at a time
  server.setFaults(faults);
  fs::path partial;
  uint64_t held = 0;
  {
    Process process({"export", destination(), "--transfers", "1"}, env());
    // Killed once the first file's partial holds a good part of it.
    for (int polls = 0;; ++polls) {
      ASSERT_LT(polls, 6000) << "the first file never grew";
      for (const auto& file : files()) {
        std::error_code gone;  // renamed meanwhile
        // 128 KiB are there after about half a second at this rate, which leaves some three and a
        // half of the four seconds for the kill.
        if (file.ends_with("+partial") && fs::file_size(file, gone) >= 128 * 1024 && !gone) partial = file;
      }
      if (!partial.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL cannot be handled, so the program gets no chance to tidy up: what is on disk now is
    // what it had written by itself. The status below is 128 + 9 = 137.
    process.signal(SIGKILL);
    EXPECT_EQ(process.wait(), 128 + SIGKILL);
  }
  ASSERT_TRUE(fs::is_regular_file(partial)) << "the file was whole before the run was killed";
  held = fs::file_size(partial);
  // The partial file must be shorter than the whole 1 MiB, or there would be no rest to ask for.
  ASSERT_LT(held, 1u << 20);

  // Just the rate changes. The ETag has to stay as it was, because an If-Range that does not match
  // brings the whole file with status 200.
  faults.rateLimit = 0;
  server.setFaults(faults);
  server.clearLog();
  auto resumed = run({"export", destination(), "--transfers", "1"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_FALSE(fs::exists(partial));
  // A list and not a set: with one transfer at a time the order of the requests is fixed, the
  // continued file first and the whole one after it.
  std::vector<std::tuple<std::string, std::string, int, uint64_t>> downloads;
  for (const auto& request : server.requestLog()) {
    if (request.endpoint == devserver::Endpoint::Download) {
      downloads.emplace_back(request.range, request.ifRange, request.status, request.bodyBytes);
    }
  }
  // The rest of the first file, under the ETag its start came with; the
  // second file whole.
  const std::vector<std::tuple<std::string, std::string, int, uint64_t>> expected = {
      {"bytes=" + std::to_string(held) + "-", "\"v1-0\"", 206, (1u << 20) - held}, {"", "", 200, 1u << 20}};
  EXPECT_EQ(downloads, expected);
  auto verified = run({"verify", destination()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("2 files: 2 verified, 0 unverifiable, 0 missing, 0 wrong size, 0 wrong MD5; "
                              "0 leftover files (0 partial)\n"),
            std::string::npos)
      << verified.out;
}

// Ten files of 48 KiB, for runs that last.
class CliKillTest : public CliTest {
 protected:
  CliKillTest() : CliTest(testing::fixedSizeAccount(10, 48 * 1024)) {}
};

TEST_F(CliKillTest, AKilledExportReadsEndedUnexpectedlyWithTheFilesItLastCounted) {
  ASSERT_EQ(run({"login"}).status, 0);
  devserver::Faults faults;
  faults.rateLimit = 16 * 1024;  // three seconds a file, one at a time
  server.setFaults(faults);
  // The test opens the program's own store and reads it while the program writes there, which is
  // how it can choose the moment of the kill.
  auto db = DB::NewDB(Settings::databaseUri(home.path().string())).value();
  RunSummary counted;
  {
    Process process({"export", destination(), "--transfers", "1"}, env());
    // Killed once the store counts a file: the summary reaches the store
    // while the run works, not only at its end.
    for (int polls = 0;; ++polls) {
      ASSERT_LT(polls, 6000) << "the run never counted a file";
      auto last = db->GetLastRun();
      ASSERT_TRUE(last.has_value());
      // A run that is no longer "running" will not count further. Failing here with its outcome
      // and error says more than the end of the polling would.
      if (*last && (*last)->Outcome != "running") {
        FAIL() << "the run ended before it could be killed: " << (*last)->Outcome << " " << (*last)->Error;
      }
      if (*last && (*last)->ExportedFiles > 0) {
        // This copy is the lower bound for what status may report later.
        counted = **last;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    process.signal(SIGKILL);
    EXPECT_EQ(process.wait(), 128 + SIGKILL);
  }
  size_t onDisk = 0;
  // A partial file is not a finished one, so it does not add to the files that may be counted.
  for (const auto& file : files()) onDisk += file.ends_with("+partial") ? 0 : 1;

  server.setFaults({});
  // The killed run could not write down an outcome. The next status has to find that out and tell
  // it as ended unexpectedly.
  auto status = run({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  std::smatch match;
  ASSERT_TRUE(
      std::regex_search(status.out, match,
                        std::regex(R"(Last export: [^,]+, ended unexpectedly with ([0-9]+) of 10 files on disk.*\n)"
                                   R"(  Downloaded now: ([0-9]+) files?, [^\n]+\n  Already on disk: 0 files, 0 B\n)")))
      << status.out;
  const int reported = std::stoi(match[1]);
  // Nothing was on disk before this run, so the files on disk and those downloaded now are the
  // same number.
  EXPECT_EQ(match[2], match[1]);
  // The program may have counted another file between the last poll and the kill, so the report
  // can be above the copy taken then. It cannot exceed the files on disk, because a file is put in
  // place before it is counted.
  EXPECT_GE(reported, counted.ExportedFiles);
  EXPECT_GT(reported, 0);
  EXPECT_LE(static_cast<size_t>(reported), onDisk);  // every file it counted is there
}

// Ten files of 48 KiB listed four at a time, so that the listing has pages
// to expire a token between.
class CliCrashTest : public CliTest {
 protected:
  CliCrashTest() : CliTest(pagedOfFour()) {}
  // Static, because it is called for the base class's argument, before this object exists.
  static devserver::Options pagedOfFour() {
    auto options = testing::fixedSizeAccount(10, 48 * 1024);
    // Ten files at four a page make three pages, of 4, 4 and 2.
    options.pageSize = 4;
    return options;
  }
};

// The refresh tokens the service was sent, in order: each is used up.
std::vector<std::string> refreshTokensSent(const devserver::Server& server) {
  std::vector<std::string> sent;
  for (const auto& request : server.requestLog()) {
    if (request.endpoint != devserver::Endpoint::Token) continue;
    // The token request of a sign-in carries a code and no refresh token, so it adds nothing to
    // the list.
    for (const auto& [key, value] : request.form) {
      if (key == "refresh_token") sent.push_back(value);
    }
  }
  return sent;
}

// The access token runs out in the middle of the listing and the program is
// killed later in the run, while it downloads: the refresh the service
// answered (which used up the refresh token before it) is in the store, so
// the next start is still signed in.
TEST_F(CliCrashTest, ATokenRefreshedDuringTheListingOutlivesAKillDuringTheDownloads) {
  ASSERT_EQ(run({"login"}).status, 0);
  devserver::Faults faults;
  faults.expireTokensAtListing = 2;
  faults.rateLimit = 16 * 1024;  // three seconds a file
  server.setFaults(faults);
  {
    Process process({"export", destination(), "--json", "--transfers", "1"}, env());
    bool downloading = false;
    // Reads the records as they come. One with bytes in the downloading stage shows that the
    // listing, and the refresh within it, is over; if the output ends before that, the flag stays
    // false and the test stops with the program's errors.
    while (auto line = process.readLine()) {
      auto record = nlohmann::json::parse(*line);
      if (record["stage"] == "downloading" && record["downloadedBytes"] > 0) {
        downloading = true;
        break;
      }
    }
    ASSERT_TRUE(downloading) << process.errors();
    process.signal(SIGKILL);
    EXPECT_EQ(process.wait(), 128 + SIGKILL);
  }
  // The start's session check refreshed once, the listing once more.
  auto sent = refreshTokensSent(server);
  ASSERT_EQ(sent.size(), 2u);
  {
    // The inner block closes the store again before the program opens it for status.
    auto db = DB::NewDB(Settings::databaseUri(home.path().string())).value();
    auto stored = db->GetCredentials();
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_TRUE((*stored)->Valid);
    // A refresh token works once. If one of those already sent were still in the store, the next
    // start would be refused, so the stored one has to differ from both.
    for (const std::string& used : sent) EXPECT_NE((*stored)->RefreshToken, used) << "a used-up refresh token";
  }

  server.setFaults({});
  auto status = run({"status"});
  ASSERT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_TRUE(status.out.starts_with("signed in as " + server.email() + "\n")) << status.out;
}

// A service that answers late keeps status waiting: it says so at each retry.
TEST_F(CliTest, StatusSaysWhenItWaitsOnARetry) {
  ASSERT_EQ(run({"login"}).status, 0);
  devserver::Faults faults;
  // The fault is used up after two answers: the first two requests get 503 and the third goes
  // through. That makes two retry lines, attempts 2 and 3 of 5.
  faults.endpoints = {{.endpoint = devserver::Endpoint::Quota, .status = 503, .times = 2}};
  server.setFaults(faults);
  auto outcome = run({"status"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const std::regex retry(
      "pixmora-export: retrying GET http://[^ ]+/my/quota in [0-9.]+ s \\(attempt [23] of 5\\): "
      "unexpected status code: 503 Service Unavailable\n");
  // The lines are counted by pattern, because the port and the length of each wait differ from run
  // to run.
  auto retries =
      std::distance(std::sregex_iterator(outcome.err.begin(), outcome.err.end(), retry), std::sregex_iterator());
  EXPECT_EQ(retries, 2) << outcome.err;
  EXPECT_NE(outcome.out.find("signed in as "), std::string::npos) << outcome.out;
}

TEST_F(CliTest, StatusTellsTheLastRunVerifyChecksItAndChecksumRepairs) {
  ASSERT_EQ(run({"login"}).status, 0);
  ASSERT_EQ(run({"export", destination(), "--transfers", "16"}).status, 0);
  auto status = run({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  std::istringstream lines(status.out);
  std::string line;
  // The first three lines tell the account, the storage and the files; the fourth is where the
  // last run begins.
  for (int i = 0; i < 4; ++i) std::getline(lines, line);
  EXPECT_TRUE(line.starts_with("Last export: ")) << status.out;
  EXPECT_TRUE(line.ends_with(", finished, 10 files, all verified")) << line;
  std::getline(lines, line);
  EXPECT_EQ(line,
            "  Downloaded now: 10 files, " + cli::formatBytes(static_cast<int64_t>(server.account().totalBytes())));
  std::getline(lines, line);
  EXPECT_EQ(line, "  Already on disk: 0 files, 0 B");
  std::getline(lines, line);
  EXPECT_EQ(line, "  Files are in: " + destination() + "/Pixmora Download " + server.email());

  auto verified = run({"verify", destination()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("10 files: 10 verified, 0 unverifiable, 0 missing, 0 wrong size, "
                              "0 wrong MD5; 0 leftover files (0 partial)\n"),
            std::string::npos)
      << verified.out;
  EXPECT_TRUE(verified.out.ends_with("The export is complete.\n")) << verified.out;

  // One byte changed in place.
  auto rows = jsonLines(run({"verify", destination(), "--json"}).out);
  // One row for each of the ten files and a summary behind them.
  ASSERT_EQ(rows.size(), 11u);
  // An empty file has no byte to change, so the first file with a size above 0 is taken. Its index
  // is used again on the next output, which relies on verify giving the rows in the same order.
  size_t pick = 0;
  while (pick < 10 && rows[pick]["size"] == 0) ++pick;
  ASSERT_LT(pick, 10u);
  const std::string changedPath = rows[pick]["path"];
  fs::path changed = fs::path(destination()) / ("Pixmora Download " + server.email()) / changedPath;
  {
    std::fstream file(changed, std::ios::in | std::ios::out | std::ios::binary);
    // The first byte is replaced by its complement, which surely differs. The size stays the same,
    // so nothing but the checksum can tell. The seek is needed for the position and also because a
    // file stream must not go from reading to writing without one.
    char byte = static_cast<char>(file.get());
    file.seekp(0);
    file.put(static_cast<char>(~byte));
  }
  auto broken = run({"verify", destination(), "--json"});
  EXPECT_EQ(broken.status, 1);
  rows = jsonLines(broken.out);
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[pick]["kind"], "wrong MD5");
  EXPECT_EQ(rows[pick]["path"], changedPath);
  // An MD5 sum in hex digits is 32 characters long; its value is left open, as the test does not
  // work it out.
  EXPECT_EQ(rows[pick]["actualMD5"].get<std::string>().size(), 32u);
  EXPECT_EQ(rows[10]["kind"], "summary");
  EXPECT_EQ(rows[10]["wrongMD5"], 1);
  EXPECT_EQ(rows[10]["verified"], 9);
  EXPECT_EQ(rows[10]["complete"], false);
  auto plain = run({"verify", destination()});
  EXPECT_EQ(plain.status, 1);
  EXPECT_TRUE(plain.out.starts_with("wrong MD5: " + changedPath + " (")) << plain.out;

  server.clearLog();
  auto repaired = run({"export", destination(), "--checksum"});
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  // With --checksum the export finds the changed file by its content and fetches that one alone.
  EXPECT_EQ(server.countRequests(devserver::Endpoint::Download), 1u);
  EXPECT_EQ(run({"verify", destination()}).status, 0);

  auto help = run({"verify", "--help"});
  EXPECT_NE(help.out.find("Needs the sign-in"), std::string::npos) << help.out;
  EXPECT_EQ(run({"verify", (out.path() / "missing").string()}).err,
            "pixmora-export: " + (out.path() / "missing").string() + ": not a directory\n");
}

// Folder filters given before and after DEST: only the media they keep are
// fetched and counted, the end of the export, the status and the check all
// leave the others out and say so.
TEST_F(CliTest, FiltersLeaveMediaOutOfTheExportTheStatusAndTheCheck) {
  ASSERT_EQ(run({"login"}).status, 0);
  // The account's media in "slash/dir" itself and anywhere in "plus+dir".
  int64_t left = 0;
  for (const auto& media : server.account().media()) {
    // The names run from the top folder down, so names[1] is the first level below it. A size of 2
    // means the folder itself, 2 or more also what lies deeper, just as the two filters differ.
    auto names = server.account().directoryNames(media.directoryId);
    bool slash = names.size() == 2 && names[1] == "slash/dir";
    bool plus = names.size() >= 2 && names[1] == "plus+dir";
    if (slash || plus) ++left;
  }
  ASSERT_GT(left, 1);
  const int64_t kept = 10 - left;
  // A slash that belongs to a folder's name is written with a backslash in a filter: this is one
  // folder called "slash/dir", not "dir" inside "slash". The "**" at the end takes in the folder
  // and everything below it.
  const std::string filters = "exclude \"slash\\/dir\", exclude \"plus+dir/**\"";
  const std::string leftOut = "Left out by the filters (" + filters + "): " + cli::formatFiles(left) + "\n";

  server.clearLog();
  auto exported = run({"export", "--exclude-folder", "slash\\/dir", destination(), "--exclude-folder", "plus+dir/**"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  // Files left out are not even asked for; just the kept ones reach the service as downloads.
  EXPECT_EQ(server.countRequests(devserver::Endpoint::Download), static_cast<size_t>(kept));
  EXPECT_EQ(files().size(), static_cast<size_t>(kept));
  const std::string count = std::to_string(kept);
  EXPECT_NE(exported.err.find("finished  " + count + "/" + count + " files"), std::string::npos) << exported.err;
  EXPECT_NE(exported.err.find("\n" + leftOut + "Files are in: "), std::string::npos) << exported.err;

  auto status = run({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find(", finished, " + count + " files, all verified\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\n  " + leftOut), std::string::npos) << status.out;

  // verify is given no filters here. It takes those of the last export, or the files left out
  // would count as missing.
  auto verified = run({"verify", destination()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find(count + " files: " + count + " verified, 0 unverifiable, 0 missing"), std::string::npos)
      << verified.out;
  EXPECT_NE(
      verified.out.find("\nleft out by the last export's filters (" + filters + "): " + cli::formatFiles(left) + "\n"),
      std::string::npos)
      << verified.out;
  EXPECT_TRUE(verified.out.ends_with("The export is complete.\n")) << verified.out;

  // New filters replace the earlier ones. Nothing is left out as no photo this time, so the files
  // skipped before are fetched now and those kept before are already present.
  auto json = jsonLines(run({"export", destination(), "--json", "--only", "photos"}).out);
  ASSERT_FALSE(json.empty());
  EXPECT_EQ(json.back()["kind"], "summary");
  EXPECT_EQ(json.back()["filters"], nlohmann::json::parse(R"({"only":"photos"})"));
  EXPECT_EQ(json.back()["filteredFiles"], 0);
  EXPECT_EQ(json.back()["presentFiles"], kept);
  EXPECT_EQ(json.back()["exportedFiles"], left);

  auto help = run({"export", "--help"});
  for (const char* option : {"--include-folder PATH", "--exclude-folder PATH", "--only photos|videos"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << help.out;
  }
}

TEST(CliReports, LastRunInALineThenWhatItDidThenItsFailures) {
  const std::string root = "/home/ada/Pixmora Download ada@example.com";
  // The moment is fixed at 0, and the expected text takes its wording from formatWhen, so the test
  // does not depend on how a time is written.
  RunSummary finished{.StartedAt = 0,
                      .Outcome = "finished",
                      .RootFolder = root,
                      .ListedFiles = 12345,
                      .ExportedFiles = 100,
                      .ExportedBytes = 1'200'000,
                      .PresentFiles = 12245,
                      .PresentBytes = 3'400'000'000,
                      .VerifiedFiles = 12345};
  std::string when = cli::formatWhen(0);
  EXPECT_EQ(cli::lastRunText(finished, {}), "Last export: " + when +
                                                ", finished, 12,345 files, all verified\n"
                                                "  Downloaded now: 100 files, 1.20 MB\n"
                                                "  Already on disk: 12,245 files, 3.40 GB\n"
                                                "  Files are in: " +
                                                root + "\n");

  RunSummary mixed = finished;
  mixed.Error = "2 files could not be downloaded, 3 are no longer at the service";
  // The counts add up: 100 downloaded, 12,240 present, 3 gone and 2 failed are the 12,345 listed.
  // Of the 12,340 on disk 12,330 are verified and 10 have no sum to check against.
  mixed.PresentFiles = 12240, mixed.NotFoundFiles = 3, mixed.FailedFiles = 2;
  mixed.VerifiedFiles = 12330, mixed.UnverifiableFiles = 10;
  // Two files failed but one failure is handed in, so the text closes with "and 1 more".
  EXPECT_EQ(cli::lastRunText(mixed, {{"m1", "2019/a b.jpg", "md5sum mismatch: x != y"}}),
            "Last export: " + when +
                ", finished: 2 files could not be downloaded, 3 are no longer at the service, 12,345 files, "
                "12,330 verified, 10 without an MD5 sum from the service\n"
                "  Downloaded now: 100 files, 1.20 MB\n"
                "  Already on disk: 12,240 files, 3.40 GB\n"
                "  No longer at the service: 3 files\n"
                "  Could not be downloaded: 2 files\n"
                "  Files are in: " +
                root +
                "\n"
                "  failed: 2019/a b.jpg: md5sum mismatch: x != y\n"
                "  and 1 more\n");

  // Files of media removed at the service: kept, moved aside, or held back.
  RunSummary removed = finished;
  // Removed files with none pruned and no reason given read as "kept". The cases after this one
  // move both, then one of the two, and at last none with a reason.
  removed.RemovedFiles = 2;
  const std::string head = "Last export: " + when +
                           ", finished, 12,345 files, all verified\n"
                           "  Downloaded now: 100 files, 1.20 MB\n"
                           "  Already on disk: 12,245 files, 3.40 GB\n";
  EXPECT_EQ(cli::lastRunText(removed, {}),
            head + "  Removed at the service: 2 files, kept\n  Files are in: " + root + "\n");
  removed.PrunedFiles = 2;
  removed.PrunedInto = "/home/ada/Pixmora Removed ada@example.com/2026-12-16";
  EXPECT_EQ(cli::lastRunText(removed, {}), head +
                                               "  Removed at the service: 2 files, moved aside\n"
                                               "  Moved into: /home/ada/Pixmora Removed ada@example.com/2026-12-16\n"
                                               "  Files are in: " +
                                               root + "\n");
  // When the number moved is below the number removed, it is written out: "1 moved aside" out of
  // 2.
  removed.PrunedFiles = 1;
  EXPECT_EQ(cli::lastRunText(removed, {}), head +
                                               "  Removed at the service: 2 files, 1 moved aside\n"
                                               "  Moved into: /home/ada/Pixmora Removed ada@example.com/2026-12-16\n"
                                               "  Files are in: " +
                                               root + "\n");
  removed.RemovedFiles = 150, removed.PrunedFiles = 0, removed.PrunedInto = "";
  // A reason for holding back takes the place of the word "kept" and gets a line of its own.
  removed.PruneHeldBack = "more than the limit of 100 files a run may move";
  EXPECT_EQ(cli::lastRunText(removed, {}), head +
                                               "  Removed at the service: 150 files\n"
                                               "  Not moved: more than the limit of 100 files a run may move\n"
                                               "  Files are in: " +
                                               root + "\n");

  // One file takes the singular, while 0 files take the plural.
  RunSummary single{.Outcome = "finished",
                    .RootFolder = root,
                    .ListedFiles = 1,
                    .ExportedFiles = 1,
                    .ExportedBytes = 5,
                    .VerifiedFiles = 1};
  EXPECT_EQ(cli::lastRunText(single, {}), "Last export: " + when +
                                              ", finished, 1 file, all verified\n"
                                              "  Downloaded now: 1 file, 5 B\n"
                                              "  Already on disk: 0 files, 0 B\n"
                                              "  Files are in: " +
                                              root + "\n");

  // Files moved on disk count apart, and among those kept and verified.
  RunSummary moved = finished;
  // Moved files are a group of their own in the sum: 100 + 12,242 + 3 = 12,345. The units are
  // decimal, so 24,576 bytes read 24.6 kB and not 24.
  moved.PresentFiles = 12242, moved.MovedFiles = 3, moved.MovedBytes = 24'576;
  EXPECT_EQ(cli::lastRunText(moved, {}), "Last export: " + when +
                                             ", finished, 12,345 files, all verified\n"
                                             "  Downloaded now: 100 files, 1.20 MB\n"
                                             "  Already on disk: 12,242 files, 3.40 GB\n"
                                             "  Moved on disk: 3 files, 24.6 kB\n"
                                             "  Files are in: " +
                                             root + "\n");
  // The 6 files on disk are 2 downloaded and 4 moved. Without a root folder in the summary the
  // line "Files are in" is left out.
  RunSummary movedWhenInterrupted{
      .Outcome = "interrupted", .ListedFiles = 10, .ExportedFiles = 2, .VerifiedFiles = 6, .MovedFiles = 4};
  EXPECT_EQ(cli::lastRunText(movedWhenInterrupted, {}),
            "Last export: " + when +
                ", ended unexpectedly with 6 of 10 files on disk, all verified\n"
                "  Downloaded now: 2 files, 0 B\n"
                "  Already on disk: 0 files, 0 B\n"
                "  Moved on disk: 4 files, 0 B\n");

  RunSummary stopped{.Outcome = "stopped", .ListedFiles = 10, .ExportedFiles = 3, .VerifiedFiles = 3};
  EXPECT_EQ(cli::lastRunText(stopped, {}), "Last export: " + when +
                                               ", stopped, 3 of 10 files, all verified\n"
                                               "  Downloaded now: 3 files, 0 B\n"
                                               "  Already on disk: 0 files, 0 B\n");
  // On disk are 150 + 49 = 199; the failed file is not among them and has its own line.
  RunSummary interrupted{.Outcome = "interrupted",
                         .ListedFiles = 240,
                         .ExportedFiles = 150,
                         .PresentFiles = 49,
                         .FailedFiles = 1,
                         .VerifiedFiles = 199};
  EXPECT_EQ(cli::lastRunText(interrupted, {}), "Last export: " + when +
                                                   ", ended unexpectedly with 199 of 240 files on disk, all verified\n"
                                                   "  Downloaded now: 150 files, 0 B\n"
                                                   "  Already on disk: 49 files, 0 B\n"
                                                   "  Could not be downloaded: 1 file\n");
  // A run that ended before it listed anything has no counts to tell, so one line is all there is.
  // The failed runs below are told in the same way, with their error.
  EXPECT_EQ(cli::lastRunText(RunSummary{.Outcome = "interrupted"}, {}),
            "Last export: " + when + ", ended unexpectedly\n");
  RunSummary shortListing{.Outcome = "failed",
                          .Error = "could not download media: the service counts 30 media but listed only 14"};
  EXPECT_EQ(
      cli::lastRunText(shortListing, {}),
      "Last export: " + when + ", failed: could not download media: the service counts 30 media but listed only 14\n");
  RunSummary failed{.Outcome = "failed", .Error = "could not fetch media count from api: invalid auth"};
  EXPECT_EQ(cli::lastRunText(failed, {}),
            "Last export: " + when + ", failed: could not fetch media count from api: invalid auth\n");

  EXPECT_EQ(cli::formatCount(0), "0");
  EXPECT_EQ(cli::formatCount(999), "999");
  EXPECT_EQ(cli::formatCount(1000), "1,000");
  EXPECT_EQ(cli::formatCount(1234567), "1,234,567");
  // The pattern pins the form and leaves the value open: a day of one or two digits, a month of
  // three letters, the year, hours and minutes.
  EXPECT_TRUE(std::regex_match(cli::formatWhen(1765800000000),
                               std::regex(R"([0-9]{1,2} [A-Z][a-z]{2} 20[0-9]{2} [0-9]{2}:[0-9]{2})")))
      << cli::formatWhen(1765800000000);
}

TEST(CliReports, FindingsForAPersonAndAsJson) {
  using Kind = VerifyFinding::Kind;
  // The line is optional because a verified file has none in the text for a person, while its JSON
  // record is still written.
  struct Case {
    VerifyFinding finding;
    std::optional<std::string> line;
    std::string json;
  };
  // After the path come the listed and the actual size, the listed and the actual sum, an error
  // and a flag for an earlier copy on disk. The JSON gives an actual size or sum just where it
  // tells something: 2 against 3,000 for the wrong size. Leftover and partial files belong to no
  // media and have no id.
  const std::vector<Case> cases = {
      {{Kind::Verified, "7", "a.jpg", 3, 3, "abc", "abc"},
       std::nullopt,
       R"({"kind":"verified","id":"7","path":"a.jpg","size":3,"md5":"abc"})"},
      {{Kind::Unverifiable, "8", "b.jpg", 3, 3, "", ""},
       "unverifiable: b.jpg (no MD5 sum from the service)",
       R"({"kind":"unverifiable","id":"8","path":"b.jpg","size":3,"md5":""})"},
      {{Kind::Missing, "9", "c.jpg", 3},
       "missing: c.jpg",
       R"({"kind":"missing","id":"9","path":"c.jpg","size":3,"md5":""})"},
      {{Kind::WrongSize, "10", "d.jpg", 3000, 2, "abc"},
       "wrong size: d.jpg (2 bytes, expected 3,000)",
       R"({"kind":"wrong size","id":"10","path":"d.jpg","size":3000,"md5":"abc","actualSize":2})"},
      {{Kind::WrongMD5, "11", "e.jpg", 3, 3, "abc", "def"},
       "wrong MD5: e.jpg (def != abc)",
       R"({"kind":"wrong MD5","id":"11","path":"e.jpg","size":3,"md5":"abc","actualMD5":"def"})"},
      {{Kind::Unreadable, "12", "f.jpg", 3, 3, "abc", "", "open f.jpg: Permission denied"},
       "unreadable: f.jpg (open f.jpg: Permission denied)",
       R"({"kind":"unreadable","id":"12","path":"f.jpg","size":3,"md5":"abc","error":"open f.jpg: Permission denied"})"},
      {{Kind::Leftover, "", "x.txt", 0, 5},
       "leftover: x.txt (5 bytes, no media accounts for it)",
       R"({"kind":"leftover","path":"x.txt","actualSize":5})"},
      {{Kind::Partial, "", "y.jpg+partial", 0, 1},
       "partial: y.jpg+partial (1 bytes, no media accounts for it)",
       R"({"kind":"partial","path":"y.jpg+partial","actualSize":1})"},
      {{Kind::NoLongerAtService, "13", "g.jpg", 3000, 2000, "abc", "", "", true},
       "no longer at the service: g.jpg (the service answered 404; the earlier copy of 2,000 bytes is kept, the "
       "service lists 3,000)",
       R"({"kind":"no longer at the service","id":"13","path":"g.jpg","size":3000,"md5":"abc","actualSize":2000})"},
      {{Kind::NoLongerAtService, "14", "h.jpg", 3000, 0, "abc"},
       "no longer at the service: h.jpg (the service answered 404; nothing on disk)",
       R"({"kind":"no longer at the service","id":"14","path":"h.jpg","size":3000,"md5":"abc"})"},
      {{Kind::RemovedAtService, "15", "2019/i.jpg", 0, 2048},
       "removed at the service: 2019/i.jpg (2,048 bytes, kept; export --prune moves it aside)",
       R"({"kind":"removed at the service","id":"15","path":"2019/i.jpg","size":2048})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cli::findingLine(c.finding), c.line) << c.json;
    // The dumped text is compared, so the order of the keys counts as well as their values.
    EXPECT_EQ(cli::findingJson(c.finding).dump(), c.json);
  }
  // The totals: media no longer at the service, and a listing short of the
  // service's count, never make a complete export.
  VerifyTotals totals{.files = 14, .verified = 13, .noLongerAtService = 1, .serviceCount = 30};
  // Two reasons speak against a complete export here: one file is gone at the service, and the
  // listing holds 14 of the 30 media the service counts. The totals name both.
  EXPECT_EQ(cli::verifySummaryText(totals, 2.0),
            "14 files: 13 verified, 0 unverifiable, 0 missing, 0 wrong size, 0 wrong MD5, 1 no longer at the service; "
            "0 leftover files (0 partial)\n"
            "the service counts 30 media but the last listing holds only 14: export again to list them\n"
            "read 0 B in 2.0 s (0 B/s)\n"
            "The export is NOT complete.\n");
  auto json = cli::verifySummaryJson(totals, 2.0);
  EXPECT_EQ(json["complete"], false);
  EXPECT_EQ(json["noLongerAtService"], 1);
  EXPECT_EQ(json["serviceCount"], 30);
  VerifyTotals whole{.files = 14, .verified = 14, .serviceCount = 14};
  // The service's count is written just when it differs from the listing, and removed files just
  // when there are some. With 14 listed and 14 counted both keys stay away.
  EXPECT_FALSE(cli::verifySummaryJson(whole, 2.0).contains("serviceCount"));
  EXPECT_FALSE(cli::verifySummaryJson(whole, 2.0).contains("removedAtService"));
  EXPECT_EQ(cli::verifySummaryJson(whole, 2.0)["complete"], true);
  // Files of media removed at the service are told, and leave the export complete.
  VerifyTotals removed{.files = 14, .verified = 14, .removedAtService = 2, .serviceCount = 14};
  EXPECT_EQ(cli::verifySummaryText(removed, 2.0),
            "14 files: 14 verified, 0 unverifiable, 0 missing, 0 wrong size, 0 wrong MD5; 0 leftover files (0 "
            "partial), 2 files removed at the service\n"
            "read 0 B in 2.0 s (0 B/s)\n"
            "The export is complete.\n");
  EXPECT_EQ(cli::verifySummaryJson(removed, 2.0)["removedAtService"], 2);
  // Files removed at the service are extra copies on disk. All 14 listed files are verified, so
  // the export is complete.
  EXPECT_EQ(cli::verifySummaryJson(removed, 2.0)["complete"], true);
  VerifyProgress progress{.files = 1234, .totalFiles = 12345, .bytes = 1'200'000'000, .totalBytes = 3'400'000'000};
  EXPECT_EQ(cli::verifyProgressLine(progress, 600'000'000.0),
            "verifying  1,234/12,345 files  1.20 GB/3.40 GB  600 MB/s");
}

TEST_F(CliTest, DryRunListsWhatTheExportWouldDoAndChangesNothing) {
  ASSERT_EQ(run({"login"}).status, 0);
  ASSERT_EQ(run({"export", destination()}).status, 0);
  ASSERT_EQ(files().size(), 10u);
  const fs::path root = fs::path(destination()) / ("Pixmora Download " + server.email());
  // A file deleted on disk, and media 4 removed at the service.
  std::vector<std::string> before = files();
  std::sort(before.begin(), before.end());
  // The first file in sorted order must not be that of media 4, or the counts below would not
  // hold: 1 to download, 8 present and 1 removed.
  const fs::path deleted = before.front();
  const auto deletedSize = static_cast<int64_t>(fs::file_size(deleted));
  fs::remove(deleted);
  before.erase(before.begin());
  server.setFaults(devserver::Faults{.unlisted = devserver::MediaSet::of({"4"})});
  // Taken after the fault was set, so that both readings of status see the same listing and any
  // difference would come from the dry run.
  const std::string lastRunBefore = run({"status", "--json"}).out;
  const std::string relative = fs::relative(deleted, root).string();

  auto text = run({"export", destination(), "--dry-run"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("download: " + relative + " (" + cli::formatBytes(deletedSize) + ")\n"), std::string::npos)
      << text.out;
  // The removed file's name and size are left open, since the test does not look them up; "kept"
  // is the part that counts without --prune.
  EXPECT_TRUE(std::regex_search(text.out, std::regex("\nremoved at the service: [^\n]+ \\([^,]+, kept\\)\n")))
      << text.out;
  EXPECT_NE(
      text.out.find("Dry run: nothing was downloaded, moved or changed.\n  To download: 1 file, " +
                    cli::formatBytes(deletedSize) + "\n  To move on disk: 0 files, 0 B\n  Already on disk: 8 files"),
      std::string::npos)
      << text.out;
  // The text is compared in pieces, because the size of the removed file and the free space on the
  // drive are not known here.
  EXPECT_NE(text.out.find(", kept (export --prune moves them aside)\n  Free space: enough, needs " +
                          cli::formatBytes(deletedSize) + ", "),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\n  Files are in: " + root.string() + "\n"), std::string::npos) << text.out;

  auto json = run({"export", destination(), "--dry-run", "--prune", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  auto records = jsonLines(json.out);
  // A download, a prune and the totals. The eight files already in place need nothing done and get
  // no record.
  ASSERT_EQ(records.size(), 3u) << json.out;
  // The id is copied from the record itself, as the test knows the deleted file by its path alone.
  // The other keys are compared in full, so an added one fails.
  EXPECT_EQ(records[0], (nlohmann::json{{"kind", "plan"},
                                        {"action", "download"},
                                        {"id", records[0]["id"]},
                                        {"path", relative},
                                        {"size", deletedSize}}));
  EXPECT_EQ(records[1]["kind"], "plan");
  EXPECT_EQ(records[1]["action"], "prune");
  EXPECT_EQ(records[1]["id"], "4");
  EXPECT_TRUE(records[1]["into"].get<std::string>().starts_with("Pixmora Removed " + server.email() + "/"))
      << records[1];
  const nlohmann::json& totals = records[2];
  EXPECT_EQ(totals["kind"], "plan totals");
  EXPECT_EQ(std::tie(totals["downloadFiles"], totals["downloadBytes"], totals["moveFiles"], totals["presentFiles"],
                     totals["removedFiles"], totals["pruneFiles"], totals["pruneHeldBack"], totals["fits"]),
            std::make_tuple(nlohmann::json(1), nlohmann::json(deletedSize), nlohmann::json(0), nlohmann::json(8),
                            nlohmann::json(1), nlohmann::json(1), nlohmann::json(""), nlohmann::json(true)));
  // Just the download needs room; moving a file aside within the destination takes none.
  EXPECT_EQ(totals["neededBytes"], deletedSize);

  // Nothing was downloaded, moved or recorded: the files and the last run are as they were.
  std::vector<std::string> after = files();
  // The deleted file was taken out of the first list, so equality shows both that it was not
  // fetched and that nothing was moved, even with --prune.
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
  EXPECT_EQ(run({"status", "--json"}).out, lastRunBefore);

  auto both = run({"export", destination(), "--dry-run", "--scheduled"});
  // The two options exclude each other, which is an error of the command line and ends with 2.
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("--scheduled excludes --dry-run"), std::string::npos) << both.err;
}

TEST(CliReports, DryRunLinesForAPersonAndAsJson) {
  using Action = PlannedFile::Action;
  struct Case {
    PlannedFile file;
    std::string line;
    std::string json;
  };
  // A move adds "from" and a prune adds "into". A file that could not be placed has no path, so
  // its line names the media by its id, and its record gives the reason without path or size.
  const std::vector<Case> cases = {
      {{.action = Action::Download, .mediaID = "6", .path = "Home/new.jpg", .size = 4000},
       "download: Home/new.jpg (4.00 kB)",
       R"({"kind":"plan","action":"download","id":"6","path":"Home/new.jpg","size":4000})"},
      {{.action = Action::Move, .mediaID = "1", .path = "Trip 2024/a.jpg", .size = 3000, .from = "Trip/a.jpg"},
       "move: Trip/a.jpg -> Trip 2024/a.jpg (3.00 kB)",
       R"({"kind":"plan","action":"move","id":"1","path":"Trip 2024/a.jpg","size":3000,"from":"Trip/a.jpg"})"},
      {{.action = Action::Prune, .mediaID = "4", .path = "Home/x.jpg", .size = 7000, .into = "R/2026-12-16/Home/x.jpg"},
       "prune: Home/x.jpg (7.00 kB) -> R/2026-12-16/Home/x.jpg",
       R"({"kind":"plan","action":"prune","id":"4","path":"Home/x.jpg","size":7000,"into":"R/2026-12-16/Home/x.jpg"})"},
      {{.action = Action::Removed, .mediaID = "4", .path = "Home/x.jpg", .size = 7000},
       "removed at the service: Home/x.jpg (7.00 kB, kept)",
       R"({"kind":"plan","action":"removed","id":"4","path":"Home/x.jpg","size":7000})"},
      {{.action = Action::Fail, .mediaID = "9", .size = 10, .reason = "could not get path: 404"},
       "fail: media 9 (could not get path: 404)",
       R"({"kind":"plan","action":"fail","id":"9","reason":"could not get path: 404"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cli::planLine(c.file), c.line);
    // Compared as text, so the order of the keys is pinned too.
    EXPECT_EQ(cli::planJson(c.file).dump(), c.json);
  }

  // The base for the two plans after it, which copy it and change what their case needs: 4,000
  // bytes needed against plenty of free space, and removed files without a prune.
  ExportPlan plan{.destination = "/media/usb",
                  .rootFolder = "/media/usb/Pixmora Download ada@example.com",
                  .listed = {.files = 1202, .bytes = 3'400'000'000},
                  .downloads = {.files = 1, .bytes = 4000},
                  .moves = {.files = 2, .bytes = 6000},
                  .present = {.files = 1200, .bytes = 3'400'000'000},
                  .removed = {.files = 2, .bytes = 7000},
                  .neededBytes = 4000,
                  .freeBytes = 80'100'000'000,
                  .mountPoint = "/media/usb"};
  const std::string head =
      "Dry run: nothing was downloaded, moved or changed.\n"
      "  To download: 1 file, 4.00 kB\n"
      "  To move on disk: 2 files, 6.00 kB\n"
      "  Already on disk: 1,200 files, 3.40 GB\n";
  const std::string tail = "  Files are in: /media/usb/Pixmora Download ada@example.com\n";
  EXPECT_EQ(cli::planSummaryText(plan), head +
                                            "  Removed at the service: 2 files, 7.00 kB, kept (export --prune moves "
                                            "them aside)\n"
                                            "  Free space: enough, needs 4.00 kB, 80.1 GB free on /media/usb\n" +
                                            tail);
  // Held back by a guard, and short of room.
  ExportPlan held = plan;
  held.prune = true;
  // A reason here means that the removed files stay, although the prune was asked for.
  held.pruneHeldBack = "more than the limit of 1 file a run may move";
  held.freeBytes = 1000;
  held.failed = {.files = 1, .bytes = 5};
  held.filters = "exclude \"Scans/**\"";
  held.filteredFiles = 12;
  EXPECT_EQ(cli::planSummaryText(held), head +
                                            "  Could not be placed: 1 file\n"
                                            "  Left out by the filters (exclude \"Scans/**\"): 12 files\n"
                                            "  Removed at the service: 2 files, 7.00 kB, would not be moved: more "
                                            "than the limit of 1 file a run may move\n"
                                            "  Free space: not enough free space: needs 4.00 kB, 1.00 kB free on "
                                            "/media/usb\n" +
                                            tail);
  auto totals = cli::planSummaryJson(held);
  EXPECT_EQ(totals["kind"], "plan totals");
  // 4,000 bytes are needed and 1,000 are free, so the plan does not fit.
  EXPECT_EQ(totals["fits"], false);
  EXPECT_EQ(totals["pruneHeldBack"], held.pruneHeldBack);
  EXPECT_EQ(totals["filteredFiles"], 12);
  // Moved aside, and a drive that cannot tell its room.
  ExportPlan moving = plan;
  moving.prune = true;
  // As many files pruned as removed, and no reason to hold back: the text now names the folder
  // they would go into.
  moving.pruned = moving.removed;
  moving.prunedInto = "/media/usb/Pixmora Removed ada@example.com/2026-12-16";
  moving.freeBytes = std::nullopt;
  EXPECT_EQ(cli::planSummaryText(moving),
            head +
                "  Removed at the service: 2 files, 7.00 kB, would be moved into /media/usb/Pixmora Removed "
                "ada@example.com/2026-12-16\n"
                "  Free space: needs 4.00 kB (the free space on /media/usb cannot be told)\n" +
                tail);
  auto unknown = cli::planSummaryJson(moving);
  EXPECT_TRUE(unknown["freeBytes"].is_null());
  // Unknown free space is written as null and does not count against the plan.
  EXPECT_EQ(unknown["fits"], true);
  EXPECT_FALSE(unknown.contains("filters"));
  EXPECT_EQ(unknown["pruneFiles"], 2);
}

// The terminal exporter against the stand-in over HTTPS, its certificate
// from a private authority that the setting PIXMORA_CA_FILE names. The
// scripted browser (curl) is told of the authority through CURL_CA_BUNDLE,
// which only the curl program reads, not the exporter.
class CliOverHttpsTest : public ::testing::Test {
 protected:
  // The order is fixed: the authority signs the server's certificate, and the server needs that
  // certificate in its options before it starts. This is why the server is held by a pointer and
  // made here, not as a plain member.
  CliOverHttpsTest() {
    testing::TestAuthority authority("Pixmora Test Authority");
    authority.writeCertificate(caFile);
    // The certificate is issued for the loopback address, because the program connects by that
    // address and compares it with the certificate.
    auto issued = authority.issue(certificates.path(), "server", {"127.0.0.1"});
    auto options = testing::smallAccount(6, 4);
    options.tls = devserver::TlsOptions{.cert = issued.cert, .key = issued.key};
    server = std::make_unique<devserver::Server>(options);
    if (auto started = server->start(); !started) throw std::runtime_error(started.error());
    fs::create_directories(destination());
  }

  // The second argument is what PIXMORA_CA_FILE gets; an empty one leaves the variable out. The
  // browser is told of the authority in either case, so a failure without the setting comes from
  // the exporter.
  Outcome run(const std::vector<std::string>& args, const std::string& caFileSetting) {
    std::vector<std::string> env = {"HOME=" + home.path().string(),
                                    "PATH=/usr/local/bin:/usr/bin:/bin",
                                    "PIXMORA_AUTH_URL=" + server->authUrl(),
                                    "PIXMORA_API_URL=" + server->apiUrl(),
                                    "PIXMORA_CLIENT_SECRET=" + server->clientSecret(),
                                    std::string("BROWSER=") + PIXMORA_FAKE_BROWSER,
                                    "CURL_CA_BUNDLE=" + caFile.string()};
    if (!caFileSetting.empty()) env.push_back("PIXMORA_CA_FILE=" + caFileSetting);
    Process process(args, env);
    std::string stdoutText = process.output();
    std::string stderrText = process.errors();
    return {process.wait(), stdoutText, stderrText};
  }
  std::string destination() const { return (out.path() / "dest").string(); }

  TempDir home;
  TempDir out;
  // Has to be declared before caFile, whose initial value is made from it: members are built in
  // the order of their declaration.
  TempDir certificates;
  fs::path caFile = certificates / "authority.pem";
  std::unique_ptr<devserver::Server> server;
};

TEST_F(CliOverHttpsTest, SignInStatusAndExportTrustTheAuthorityOfTheSetting) {
  ASSERT_TRUE(server->apiUrl().starts_with("https://127.0.0.1:"));
  auto login = run({"login"}, caFile.string());
  ASSERT_EQ(login.status, 0) << login.err;
  auto status = run({"status"}, caFile.string());
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("signed in as " + server->email() + "\n")) << status.out;
  auto exported = run({"export", destination(), "--json"}, caFile.string());
  ASSERT_EQ(exported.status, 0) << exported.err;
  size_t files = 0;
  // A bool is added as 0 or 1, so folders in the listing add nothing.
  for (const auto& entry : fs::recursive_directory_iterator(destination())) files += entry.is_regular_file();
  EXPECT_EQ(files, 6u);
  // Covers sign-in, status and downloads alike: one request over plain HTTP anywhere in the log
  // would fail here.
  for (const auto& request : server->requestLog()) EXPECT_TRUE(request.tls) << request.path;
  EXPECT_EQ(server->countRequests(devserver::Endpoint::Download), 6u);
}

TEST_F(CliOverHttpsTest, WithoutTheSettingSignInFailsNamingTheHost) {
  // The browser got through, so the sign-in comes as far as the token request, the exporter's own
  // first connection, and fails on the certificate.
  auto login = run({"login"}, "");
  EXPECT_EQ(login.status, 1);
  EXPECT_NE(login.err.find("POST \"" + server->authUrl() +
                           "/token\": the certificate of 127.0.0.1 is not trusted "
                           "(unable to get local issuer certificate)\n"),
            std::string::npos)
      << login.err;
  // The connection ended in the handshake, before a request was sent, so the service has nothing
  // to log.
  EXPECT_EQ(server->countRequests(devserver::Endpoint::Token), 0u);
}

TEST_F(CliOverHttpsTest, AnUnreadableSettingStopsTheProgramAtStart) {
  std::string missing = (certificates / "missing.pem").string();
  auto status = run({"status"}, missing);
  EXPECT_EQ(status.status, 1);
  // This message begins with a date and time, unlike the errors with the program's name in front,
  // so the pattern leaves the digits open.
  EXPECT_TRUE(
      std::regex_match(status.err, std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                              "cannot use PIXMORA_CA_FILE: cannot read \"[^\"]*/missing\\.pem\": "
                                              "No such file or directory\n")))
      << status.err;
  EXPECT_EQ(status.out, "");
  // The setting is read ahead of the store, so a bad one leaves no file in the home folder.
  EXPECT_FALSE(fs::exists(home / ".pixmora.db"));
}

TEST(CliProgress, Formatting) {
  EXPECT_EQ(cli::formatBytes(0), "0 B");
  EXPECT_EQ(cli::formatBytes(999), "999 B");
  EXPECT_EQ(cli::formatBytes(1234), "1.23 kB");
  // Rounded to three digits this would be 1000 MB, so it moves up to the next unit and reads 1.00
  // GB.
  EXPECT_EQ(cli::formatBytes(999'999'999), "1.00 GB");
  EXPECT_EQ(cli::formatBytes(45'600'000), "45.6 MB");
  EXPECT_EQ(cli::formatDuration(0), "less than a second");
  EXPECT_EQ(cli::formatDuration(0.158), "less than a second");
  EXPECT_EQ(cli::formatDuration(1), "1s");
  // A part of a second is rounded up, 1.2 to 2, so a wait is not told shorter than it is. Below
  // one second the words take over, and from an hour on the text gives hours and minutes.
  EXPECT_EQ(cli::formatDuration(1.2), "2s");
  EXPECT_EQ(cli::formatDuration(62), "1m 2s");
  EXPECT_EQ(cli::formatDuration(3720), "1h 2m");
  EXPECT_EQ(cli::formatFiles(0), "0 files");
  EXPECT_EQ(cli::formatFiles(1), "1 file");
  EXPECT_EQ(cli::formatFiles(12345), "12,345 files");
  Status status{.Stage = RunStage::Downloading,
                .DownloadedFiles = 12,
                .TotalFiles = 2345,
                .DownloadedBytes = 1'200'000,
                .TotalBytes = 3'400'000};
  // No time before the record carries a pace.
  EXPECT_EQ(cli::progressLine(status), "downloading  12/2,345 files  1.20 MB/3.40 MB");
  // Pace and time left appear once the record carries them; before that the line ends with the
  // bytes.
  status.BytesPerSecond = 2'000'000;
  status.SecondsLeft = 1.1;
  EXPECT_EQ(cli::progressLine(status), "downloading  12/2,345 files  1.20 MB/3.40 MB  2.00 MB/s  2s left");
  status.SecondsLeft = 0.158;
  EXPECT_EQ(cli::progressLine(status),
            "downloading  12/2,345 files  1.20 MB/3.40 MB  2.00 MB/s  less than a second left");
  // The line for output off a terminal leaves the pace and the time out, although this record
  // still has both.
  EXPECT_EQ(cli::plainLine(status), "downloading  12/2,345 files  1.20 MB/3.40 MB");
  // The total decides between "file" and "files": 0 of 1 takes the singular.
  EXPECT_EQ(cli::progressLine(Status{.Stage = RunStage::Downloading, .TotalFiles = 1, .TotalBytes = 5}),
            "downloading  0/1 file  0 B/5 B");
  // In the preparing stage the number of files done is the number listed so far, and no bytes are
  // shown.
  EXPECT_EQ(cli::progressLine(Status{.Stage = RunStage::Preparing, .DownloadedFiles = 1, .TotalFiles = 1}),
            "preparing  listed 1 of 1 file");
}

}  // namespace
}  // namespace pixmora
