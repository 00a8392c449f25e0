// pixmora-export schedule against a stand-in systemctl that records what it
// is asked (no user instance runs here), the crontab line offered without
// one, and a scheduled export that finds the store in use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/spawn_exporter.h"
#include "common/command.h"
#include "db/store_lock.h"
#include "support/service_fixture.h"

namespace pixmora {
namespace {

using testing::readText;
using testing::TempDir;
namespace fs = std::filesystem;

// Runs the exporter binary as a child process and checks its exit status, its two output streams
// and the files it leaves under a temporary HOME. runExporter turns one run into a Ran. The
// schedule tests go through a fixture that puts a shell script named systemctl first in PATH; the
// script appends its arguments to a file, which takeCalls reads and deletes, so an expectation
// covers the calls since the last take. The final test does without the fixture: it signs in
// against a local server and holds the store lock in the test process itself while the exporter
// runs.
struct Ran {
  int status;
  std::string out;
  std::string err;
};

// Runs the program with its output in files: a run's output is small, and
// files need no reader while it runs.
Ran runExporter(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  TempDir streams;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is at end of file from the start, so a run that asks for input cannot hang
  // waiting for it.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The path string is a temporary that dies with this statement; posix_spawn_file_actions_addopen
  // keeps its own copy. The directory is new, so the files need no truncation.
  posix_spawn_file_actions_addopen(&actions, 1, (streams.path() / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (streams.path() / "err").c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = testing::spawnExporter(args, env, actions);
  posix_spawn_file_actions_destroy(&actions);
  // Waiting comes before reading: only once the child has ended are both files complete. The
  // result is built while streams is still in scope.
  int status = testing::exitStatusOf(pid);
  return {status, readText(streams.path() / "out"), readText(streams.path() / "err")};
}

class ScheduleCommandTest : public ::testing::Test {
 protected:
  // Lays out the folders and writes the script. It logs a call before deciding its answer, so a
  // refused call is recorded too. The first argument is expected to be --user, which makes the
  // verb $2. daemon-reload fails only while a file named refuse exists in home; other verbs
  // succeed silently, apart from show, which prints one fixed next run.
  ScheduleCommandTest() {
    fs::create_directories(dest);
    fs::create_directories(bin);
    fs::create_directories(runtime / "systemd");
    // An empty ordinary file at the place where a real user instance keeps its private socket;
    // nothing listens on it.
    std::ofstream(runtime / "systemd" / "private") << "";
    // Each argument in brackets, one call a line; "show" answers as systemd 252 does.
    std::ofstream(bin / "systemctl") << "#!/bin/sh\n"
                                        "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '"
                                     << calls.string()
                                     << "'\n"
                                        "echo >> '"
                                     << calls.string()
                                     << "'\n"
                                        "if [ \"$2\" = daemon-reload ] && [ -e '"
                                     << (home.path() / "refuse").string()
                                     << "' ]; then echo 'Failed to connect to bus: No medium found' >&2; exit 1; fi\n"
                                        "if [ \"$2\" = show ]; then echo 'NextElapseUSecRealtime=Thu 2026-12-17 "
                                        "00:00:00 UTC'; fi\n";
    // Without the execute bit the search through PATH would pass over this script and go on to the
    // system's own systemctl. The stream above was a temporary, so the script is already written
    // out and closed.
    fs::permissions(bin / "systemctl", fs::perms::owner_all);
  }

  // With userInstance false, XDG_RUNTIME_DIR is left out and nothing tells the program where an
  // instance would be. The client secret is among the variables so that the tests can check where
  // it ends up and where it must not appear.
  std::vector<std::string> env(bool userInstance = true) const {
    std::vector<std::string> vars = {
        "HOME=" + home.path().string(), "PATH=" + bin.string() + ":/usr/local/bin:/usr/bin:/bin",
        "PIXMORA_API_URL=https://api.example.com", "PIXMORA_CLIENT_SECRET=s3cr3t-value", "PIXMORA_RETRIES=3"};
    if (userInstance) vars.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    return vars;
  }
  Ran run(const std::vector<std::string>& args, bool userInstance = true) {
    return runExporter(args, env(userInstance));
  }
  // The script creates the file on its first call, so a missing file means no calls and gives an
  // empty string.
  std::string takeCalls() {
    std::string text = fs::exists(calls) ? readText(calls) : "";
    fs::remove(calls);
    return text;
  }

  // Members are initialised in this order and the paths below are built from home, as is name
  // through escapedDest, so home has to stay first.
  TempDir home;
  fs::path dest = home.path() / "My Photos 100%";
  fs::path bin = home.path() / "bin";
  fs::path runtime = home.path() / "run";
  fs::path calls = home.path() / "systemctl-calls";
  fs::path units = home.path() / ".config/systemd/user";
  std::string name = "pixmora-export-" + escapedDest();

 private:
  // The unit name systemd derives from a path: the leading slash goes, other slashes become
  // hyphens, and special characters become \x and their hex code. For example /tmp/a-b/My Photos
  // 100% gives tmp-a\x2db-My\x20Photos\x20100\x25.
  std::string escapedDest() const {
    auto escaped = runCommand({"systemd-escape", "--path", (home.path() / "My Photos 100%").string()});
    // The tool ends its output with a newline, which is not part of the name.
    if (escaped && escaped->status == 0) return escaped->out.substr(0, escaped->out.size() - 1);
    // As systemd-escape writes it, for a machine without the tool.
    std::string path = (home.path() / "My Photos 100%").string().substr(1);
    std::string out;
    // Covers the characters the test folder is expected to have; the temporary path must hold
    // nothing else that systemd-escape would rewrite.
    for (char c : path) {
      if (c == '/') {
        out += '-';
      } else if (c == ' ') {
        out += "\\x20";
      } else if (c == '%') {
        out += "\\x25";
      } else if (c == '-') {
        out += "\\x2d";
      } else {
        out += c;
      }
    }
    return out;
  }
};

// One schedule is followed through its life, each step starting from the files the one before
// left. The calls are taken or discarded between steps so that a later expectation does not see
// earlier ones.
TEST_F(ScheduleCommandTest, SchedulesListsReplacesAndRemovesThroughSystemctl) {
  auto made = run({"schedule", dest.string(), "--daily", "--transfers", "4", "--checksum"});
  ASSERT_EQ(made.status, 0) << made.err;
  // The reminder to let the timer run without a login session, unless it may already.
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  // An entry with the user's name in this directory marks lingering as enabled, so the expected
  // output depends on the machine running the test.
  std::string linger = fs::exists(fs::path("/var/lib/systemd/linger") / user->pw_name)
                           ? ""
                           : std::string(
                                 "The timer runs only while you are logged in. To run it without a login "
                                 "session (on a server), run: loginctl enable-linger ") +
                                 user->pw_name + "\n";
  EXPECT_EQ(made.out, "Scheduled the export into " + dest.string() + " (" + name +
                          ".timer): daily, next run Thu 2026-12-17 00:00:00 UTC\n" + linger);
  // The reload has to precede enable, or systemd would not yet know the new unit files; show then
  // supplies the next run printed above.
  EXPECT_EQ(takeCalls(), "[--user][daemon-reload]\n[--user][enable][--now][" + name +
                             ".timer]\n[--user][show][--property=NextElapseUSecRealtime][" + name + ".timer]\n");

  std::string service = readText(units / (name + ".service"));
  fs::path secrets = home.path() / ".config/pixmora-export" / (name + ".env");
  // After @ the first word is the file to run and the second its argv[0]. A percent sign starts a
  // specifier in a unit file, so the folder's 100% must be written 100%%.
  EXPECT_NE(service.find("\nExecStart=@\"" + std::string(PIXMORA_EXPORT_BINARY) +
                         "\" \"pixmora-export\" \"export\" \"--scheduled\" \"--transfers\" \"4\" \"--checksum\" \"" +
                         home.path().string() + "/My Photos 100%%\"\n"),
            std::string::npos)
      << service;
  EXPECT_NE(
      service.find("\nEnvironment=\"PIXMORA_API_URL=https://api.example.com\"\nEnvironment=\"PIXMORA_RETRIES=3\"\n"
                   "EnvironmentFile=" +
                   secrets.string() + "\n"),
      std::string::npos)
      << service;
  // The unit may name the secrets file but must not contain the secret itself.
  EXPECT_EQ(service.find("s3cr3t"), std::string::npos);
  EXPECT_NE(readText(secrets).find("\nPIXMORA_CLIENT_SECRET='s3cr3t-value'\n"), std::string::npos);
  // Exactly 0600: an extra permission for group or others fails the comparison.
  EXPECT_EQ(fs::status(secrets).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string timer = readText(units / (name + ".timer"));
  EXPECT_NE(timer.find("\nOnCalendar=daily\n"), std::string::npos) << timer;
  // Persistent makes systemd catch up on a run that was missed while the timer was inactive.
  EXPECT_NE(timer.find("\nPersistent=true\n"), std::string::npos) << timer;
  if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
    auto verified = runCommand(
        {"systemd-analyze", "verify", (units / (name + ".service")).string(), (units / (name + ".timer")).string()});
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(verified->status, 0) << verified->err;
    // A warning can come with status 0, so standard error has to be empty as well.
    EXPECT_EQ(verified->err, "");
  }

  auto listed = run({"schedule", "--list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, dest.string() + ": daily, next run Thu 2026-12-17 00:00:00 UTC\n");
  EXPECT_EQ(takeCalls(), "[--user][show][--property=NextElapseUSecRealtime][" + name + ".timer]\n");

  // The same folder again: its one schedule changes, without the options now.
  auto replaced = run({"schedule", dest.string() + "/", "--every", "6"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  // 00/6 starts at hour 0 and repeats every 6 hours: 00, 06, 12 and 18.
  EXPECT_NE(readText(units / (name + ".timer")).find("\nOnCalendar=*-*-* 00/6:00:00\n"), std::string::npos);
  // The folder directly after --scheduled shows that --transfers and --checksum from the first
  // schedule are gone.
  EXPECT_NE(readText(units / (name + ".service")).find("\"--scheduled\" \"" + home.path().string()), std::string::npos);
  takeCalls();
  EXPECT_EQ(run({"schedule", "--list"}).out, dest.string() + ": every 6 hours, next run Thu 2026-12-17 00:00:00 UTC\n");
  takeCalls();

  auto removed = run({"schedule", "--remove", dest.string()});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed the scheduled export into " + dest.string() + "\n");
  EXPECT_EQ(takeCalls(), "[--user][disable][--now][" + name + ".timer]\n[--user][daemon-reload]\n");
  EXPECT_FALSE(fs::exists(units / (name + ".service")));
  EXPECT_FALSE(fs::exists(units / (name + ".timer")));
  EXPECT_FALSE(fs::exists(secrets));
  EXPECT_EQ(run({"schedule", "--list"}).out, "no scheduled exports\n");

  auto again = run({"schedule", "--remove", dest.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "pixmora-export: no scheduled export into " + dest.string() + "\n");
}

TEST_F(ScheduleCommandTest, WithoutAUserInstanceItSaysSoAndOffersACrontabLine) {
  std::string line = "  0 0 * * * PIXMORA_API_URL=https://api.example.com PIXMORA_RETRIES=3 " +
                     std::string(PIXMORA_EXPORT_BINARY) + " export --scheduled --transfers 2 '" + dest.string() + "'\n";
  // Nothing says where the instance would be; then systemctl cannot reach it.
  for (bool runtimeSet : {false, true}) {
    // In the first pass this file does not exist and the script would accept a reload, so that
    // refusal comes from the unset variable alone. From here on daemon-reload fails.
    if (runtimeSet) std::ofstream(home.path() / "refuse") << "";
    auto refused = run({"schedule", dest.string(), "--daily", "--transfers", "2"}, runtimeSet);
    EXPECT_EQ(refused.status, 1);
    std::string why = runtimeSet ? "systemctl --user daemon-reload failed: Failed to connect to bus: No medium found"
                                 : "no systemd user instance runs here (XDG_RUNTIME_DIR is not set)";
    // The percent sign in the folder's name would end the line in cron.
    std::string cronLine = line;
    // Works on a fresh copy in each pass, so the sign is escaped once. The first 100% in the line
    // must be the folder's.
    cronLine.replace(cronLine.find("100%"), 4, "100\\%");
    EXPECT_EQ(refused.err, "pixmora-export: cannot schedule the export: " + why +
                               "\nTo export daily with cron instead, run \"crontab -e\" and add this line:\n" +
                               cronLine +
                               "and above it a line PIXMORA_CLIENT_SECRET=... with your client secret (it is not "
                               "shown here).\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_FALSE(fs::exists(units / (name + ".service")));
    EXPECT_FALSE(fs::exists(units / (name + ".timer")));
    EXPECT_FALSE(fs::exists(home.path() / ".config/pixmora-export" / (name + ".env")));
  }
  // Taken once after the loop, so these two reloads are the total for both passes.
  EXPECT_EQ(takeCalls(), "[--user][daemon-reload]\n[--user][daemon-reload]\n");
}

TEST_F(ScheduleCommandTest, WhatItCannotDoIsAUsageError) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages stand without the program's prefix and the help hint, which the loop adds. Five hours
  // is refused because 24 is not a multiple of 5: runs at 0, 5, 10, 15 and 20 would leave a gap of
  // only 4 hours before midnight.
  const std::vector<Case> cases = {
      {{"schedule"}, "schedule needs DEST and one of --daily, --weekly or --every HOURS (or --list)"},
      {{"schedule", dest.string()}, "schedule needs one of --daily, --weekly or --every HOURS"},
      {{"schedule", dest.string(), "--daily", "--weekly"}, "schedule needs one of --daily, --weekly or --every HOURS"},
      {{"schedule", dest.string(), "--every", "5"},
       "--every takes a number of hours that divides a day (1, 2, 3, 4, 6, 8, 12 or 24), not 5"},
      {{"schedule", "--list", dest.string()}, "--list takes nothing else"},
      {{"schedule", "--remove", dest.string(), "--daily"}, "--remove takes only DEST"},
  };
  for (const Case& c : cases) {
    auto refused = run(c.args);
    EXPECT_EQ(refused.status, 2) << c.message;
    EXPECT_EQ(refused.err,
              "pixmora-export: " + c.message + "\nTry 'pixmora-export schedule --help' for more information.\n");
  }
  auto missing = run({"schedule", (home.path() / "missing").string(), "--daily"});
  // A folder that does not exist is a failure, status 1, while a badly formed command line gives
  // 2.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "pixmora-export: " + (home.path() / "missing").string() + ": not a directory\n");
  // Nothing has taken the calls before this, so it covers all the runs above: each was refused
  // before systemctl was asked or the unit directory made.
  EXPECT_EQ(takeCalls(), "");
  EXPECT_FALSE(fs::exists(units));
}

// A scheduled run meeting an export that is under way elsewhere: one line
// in the log, 75, and nothing of the run's own; the next one runs.
TEST(ScheduledExport, FindingTheStoreInUseEndsAtOnceWithSeventyFiveAndALogLine) {
  TempDir home;
  TempDir out;
  devserver::Server server(testing::smallAccount(6, 4));
  ASSERT_TRUE(server.start().has_value());
  std::vector<std::string> env = {"HOME=" + home.path().string(),
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "PIXMORA_AUTH_URL=" + server.authUrl(),
                                  "PIXMORA_API_URL=" + server.apiUrl(),
                                  "PIXMORA_CLIENT_SECRET=" + server.clientSecret(),
                                  "PIXMORA_RETRY_WAIT_MS=5",
                                  std::string("BROWSER=") + PIXMORA_FAKE_BROWSER};
  // The later exports share this HOME and rely on the sign-in kept there.
  auto login = runExporter({"login"}, env);
  ASSERT_EQ(login.status, 0) << login.err;

  std::string holder;
  {
    // The lock is held by the test process, so the program must report this process's id and the
    // name given here. The block ends its hold before the last export.
    StoreLock other((home.path() / ".pixmora.db.lock").string(), "pixmora-exporter");
    auto held = other.hold();
    ASSERT_TRUE(held.has_value());
    holder = "pixmora-exporter (process " + std::to_string(::getpid()) + ")";
    auto skipped = runExporter({"export", "--scheduled", out.path().string()}, env);
    EXPECT_EQ(skipped.status, 75);
    std::string message =
        "scheduled export into " + out.path().string() + " skipped: another program is using the store: " + holder;
    EXPECT_EQ(skipped.err, "pixmora-export: " + message + "\n");
    EXPECT_EQ(skipped.out, "");
    EXPECT_NE(readText(home.path() / ".pixmora.log").find("ERROR | " + message + "\n"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(out.path()));
    // Not scheduled: the failure it has always been.
    auto refused = runExporter({"export", out.path().string()}, env);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("could not start the export: another program is using the store: " + holder),
              std::string::npos)
        << refused.err;
  }
  auto next = runExporter({"export", "--scheduled", out.path().string()}, env);
  EXPECT_EQ(next.status, 0) << next.err;
  // The total matches the 6 passed to smallAccount, so the run after the skipped one exports
  // everything.
  EXPECT_NE(next.err.find("finished  6/6 files"), std::string::npos) << next.err;
}

}  // namespace
}  // namespace pixmora
