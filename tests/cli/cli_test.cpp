// pixmora-export run as a user runs it, against an in-process stand-in
// service, with a scripted browser.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/progress.h"
#include "support/service_fixture.h"

namespace pixmora {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// One run of the program with pipes on its standard output and error.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv{const_cast<char*>(PIXMORA_EXPORT_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = fdopen(out[0], "r");
    err_ = err[0];
  }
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
    if (n >= 0) text = std::string(line, n > 0 && line[n - 1] == '\n' ? n - 1 : n);
    free(line);
    return text;
  }
  void signal(int number) { ::kill(pid_, number); }
  int wait() {
    if (pid_ <= 0) return status_;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  std::string output() {
    std::string text;
    while (auto line = readLine()) text += *line + "\n";
    return text;
  }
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
  CliTest() {
    if (auto started = server.start(); !started) throw std::runtime_error(started.error());
    fs::create_directories(destination());
  }

  std::vector<std::string> env() const {
    return {"HOME=" + home.path().string(),
            "PATH=/usr/local/bin:/usr/bin:/bin",
            "PIXMORA_AUTH_URL=" + server.authUrl(),
            "PIXMORA_API_URL=" + server.apiUrl(),
            "PIXMORA_CLIENT_SECRET=" + server.clientSecret(),
            std::string("BROWSER=") + PIXMORA_FAKE_BROWSER};
  }
  Outcome run(const std::vector<std::string>& args) {
    Process process(args, env());
    std::string stdoutText = process.output();
    std::string stderrText = process.errors();
    return {process.wait(), stdoutText, stderrText};
  }
  std::string destination() const { return (out.path() / "dest").string(); }
  std::vector<std::string> files() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(destination())) {
      if (entry.is_regular_file()) found.push_back(entry.path().string());
    }
    return found;
  }

  TempDir home;
  TempDir out;
  devserver::Server server{testing::smallAccount(10, 4)};
};

TEST_F(CliTest, SignInStatusExportSignOut) {
  auto status = run({"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.out, "not signed in\n");

  auto login = run({"login"});
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_NE(login.err.find("visit:\n  " + server.authUrl() + "?client_id=hpmhjhtomlulam7"),
            std::string::npos)
      << login.err;
  EXPECT_NE(login.err.find("Signed in as " + server.email()), std::string::npos);

  status = run({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "signed in as " + server.email() + "\nstorage used: " +
                            cli::formatBytes(server.account().totalBytes()) + "\nfiles: 10\n");

  auto exported = run({"export", destination(), "--json"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  std::vector<nlohmann::json> records;
  std::istringstream lines(exported.out);
  for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front()["stage"], "preparing");
  EXPECT_EQ(records.back()["stage"], "finished");
  EXPECT_EQ(records.back()["downloadedFiles"], 10);
  EXPECT_EQ(records.back().size(), 6u);
  EXPECT_EQ(files().size(), 10u);

  // Off a terminal: a line per stage and per finished file.
  auto plain = run({"export", destination()});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.err.find("preparing  listed 1 of 10 files\n"), std::string::npos) << plain.err;
  EXPECT_NE(plain.err.find("finished  10/10 files"), std::string::npos) << plain.err;

  auto logout = run({"logout"});
  ASSERT_EQ(logout.status, 0) << logout.err;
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
      {},
  };
  for (const auto& args : cases) {
    auto outcome = run(args);
    EXPECT_NE(outcome.status, 0) << (args.empty() ? "" : args[0]);
    EXPECT_FALSE(outcome.err.empty());
  }
  EXPECT_FALSE(fs::exists(out.path() / "missing"));
  EXPECT_FALSE(fs::exists(home / ".pixmora.db"));
  EXPECT_EQ(run({"export", (out.path() / "missing").string()}).err,
            "pixmora-export: " + (out.path() / "missing").string() + ": not a directory\n");

  auto notSignedIn = run({"export", destination()});
  EXPECT_EQ(notSignedIn.status, 1);
  EXPECT_EQ(notSignedIn.err, "pixmora-export: not signed in: run \"pixmora-export login\" first\n");
  EXPECT_TRUE(files().empty());
}

TEST_F(CliTest, FailedRunExitsOneWithTheMessage) {
  ASSERT_EQ(run({"login"}).status, 0);
  devserver::Faults faults;
  faults.md5_wrong = devserver::MediaSet::everything();
  server.setFaults(faults);
  auto outcome = run({"export", destination(), "--json"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("pixmora-export: failed to download: could not download file: "
                             "md5sum mismatch: "),
            std::string::npos)
      << outcome.err;
}

// Each line of `out` is one JSON record; the last one's stage and error.
std::pair<std::string, std::string> lastRecord(const std::string& out) {
  std::string last;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    last = line;
  }
  if (last.empty()) return {};
  auto record = nlohmann::json::parse(last);
  return {record.value("stage", ""), record.value("error", "")};
}

TEST_F(CliTest, AFailedRefreshAtStartKeepsTheSignInAndEndsTheExportWithAFailedRecord) {
  ASSERT_EQ(run({"login"}).status, 0);
  devserver::Faults faults;
  faults.endpoints.push_back({.endpoint = devserver::Endpoint::Token,
                              .action = devserver::FaultAction::Status, .status = 500});
  server.setFaults(faults);
  auto outcome = run({"export", destination(), "--json"});
  EXPECT_EQ(outcome.status, 1);
  const std::string message =
      R"(could not refresh the sign-in: unexpected response: {"error":"injected","status":500})";
  EXPECT_EQ(lastRecord(outcome.out), std::make_pair(std::string("failed"), message));
  EXPECT_EQ(outcome.err, "pixmora-export: " + message + " (you are still signed in: try again later)\n");
  EXPECT_TRUE(files().empty());

  // Once the service is well again, so is the export, with no new sign-in.
  server.setFaults({});
  auto again = run({"export", destination(), "--json"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(lastRecord(again.out).first, "finished");
}

// Bytes that are not UTF-8 in a directory's answer, its reason phrase or
// the refreshed tokens end in a failed record, never in a crash.
TEST_F(CliTest, AnswersThatAreNotUtf8EndInAFailedRecord) {
  ASSERT_EQ(run({"login"}).status, 0);
  struct Case {
    devserver::Endpoint endpoint;
    std::string raw;
    std::string error;
  };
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
    faults.endpoints.push_back({.endpoint = c.endpoint, .action = devserver::FaultAction::Raw, .raw = c.raw});
    server.setFaults(faults);
    auto outcome = run({"export", destination(), "--json"});
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    auto [stage, error] = lastRecord(outcome.out);
    EXPECT_EQ(stage, "failed");
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    server.setFaults({});
  }
}

TEST_F(CliTest, InterruptStopsTheRunLeavesNothingPartialAndTheNextRunResumes) {
  ASSERT_EQ(run({"login"}).status, 0);
  devserver::Faults faults;
  faults.rate_limit = 64 * 1024;  // a second or so a file
  server.setFaults(faults);
  {
    Process process({"export", destination(), "--json"}, env());
    while (auto line = process.readLine()) {
      auto record = nlohmann::json::parse(*line);
      if (record["stage"] == "downloading" && record["downloadedBytes"] > 0) break;
    }
    process.signal(SIGINT);
    process.output();
    EXPECT_EQ(process.wait(), 130);
  }
  for (const auto& file : files()) EXPECT_EQ(file.find("+partial"), std::string::npos) << file;

  server.setFaults({});
  auto resumed = run({"export", destination(), "--json"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(files().size(), 10u);
}

TEST(CliProgress, Formatting) {
  EXPECT_EQ(cli::formatBytes(0), "0 B");
  EXPECT_EQ(cli::formatBytes(999), "999 B");
  EXPECT_EQ(cli::formatBytes(1234), "1.23 kB");
  EXPECT_EQ(cli::formatBytes(999'999'999), "1.00 GB");
  EXPECT_EQ(cli::formatBytes(45'600'000), "45.6 MB");
  EXPECT_EQ(cli::formatDuration(std::chrono::seconds(0)), "0s");
  EXPECT_EQ(cli::formatDuration(std::chrono::seconds(62)), "1m 2s");
  EXPECT_EQ(cli::formatDuration(std::chrono::seconds(3720)), "1h 2m");
  Status status{.Stage = "downloading", .DownloadedFiles = 12, .TotalFiles = 345,
                .DownloadedBytes = 1'200'000, .TotalBytes = 3'400'000};
  EXPECT_EQ(cli::progressLine(status, 2'000'000.0),
            "downloading  12/345 files  1.20 MB/3.40 MB  2.00 MB/s  2s left");
  EXPECT_EQ(cli::progressLine(status, std::nullopt), "downloading  12/345 files  1.20 MB/3.40 MB");
}

}  // namespace
}  // namespace pixmora
