// The units a schedule writes, checked by systemd's own tools, and what a
// schedule does where no systemd user instance runs.
#include "app/schedule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/command.h"
#include "support/service_fixture.h"

namespace pixmora {
namespace {

using testing::readText;
using testing::TempDir;
namespace fs = std::filesystem;

// Looks in three fixed directories rather than along PATH, so a tool installed elsewhere counts as
// missing and the checks that need it are skipped instead of failing.
bool toolInstalled(const std::string& name) {
  for (const char* directory : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    if (::access((std::string(directory) + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The stream is a temporary, destroyed at the end of the statement, so the text is flushed and the
// file closed before a caller hands the path to another program.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

Settings settingsIn(const TempDir& home) {
  Settings settings;
  settings.home = home.path().string();
  // The configuration directory lies inside the temporary home, which keeps units and secrets away
  // from those of the user running the tests.
  settings.configHome = (home.path() / ".config").string();
  // Neither variable is a secret, so both belong in the service's Environment lines and in the
  // crontab line, in this order. Tests that need a secret append PIXMORA_CLIENT_SECRET themselves.
  settings.programVariables = {{"PIXMORA_API_URL", "https://api.example.com"}, {"PIXMORA_TRANSFERS", "4"}};
  return settings;
}

TEST(ScheduleNames, FollowSystemdEscapeAndGiveThePathBack) {
  // Slashes turn into dashes, so a dash of the path's own has to become \x2d: /mnt/a-b gives
  // mnt-a\x2db. A dot is escaped only where it would start the whole name, hence \x2edot but
  // .hidden kept after a slash. Escapes work on bytes, so the ü of Zürich takes two, and the root,
  // which has nothing left without its slash, is a lone dash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/me/Photos", "home-me-Photos"},
      {"/srv/nas/My Photos", "srv-nas-My\\x20Photos"},
      {"/mnt/a-b/.hidden/x.y", "mnt-a\\x2db-.hidden-x.y"},
      {"/.dot", "\\x2edot"},
      {"/data/100%/$HOME/\"q\"/back\\slash/it's", "data-100\\x25-\\x24HOME-\\x22q\\x22-back\\x5cslash-it\\x27s"},
      {"/photos/Zürich", "photos-Z\\xc3\\xbcrich"},
      {"/", "-"},
  };
  bool haveTool = toolInstalled("systemd-escape");
  for (const auto& [path, name] : cases) {
    EXPECT_EQ(Scheduler::escapePath(path), name) << path;
    // The way back must be exact, because a name that unescapes to another path would point at
    // another destination.
    EXPECT_EQ(Scheduler::unescapePath(name), path) << name;
    if (haveTool) {
      auto escaped = runCommand({"systemd-escape", "--path", path});
      ASSERT_TRUE(escaped.has_value());
      // The tool ends its output with a newline, which the name itself does not have.
      EXPECT_EQ(escaped->out, name + "\n") << path;
    }
  }
  // What systemd simplifies away leaves the name as it was.
  EXPECT_EQ(Scheduler::escapePath("/home//me/./Photos/"), "home-me-Photos");
  // In turn: no name at all, an escape cut off after one digit, a backslash not followed by x, and
  // digits that are not hexadecimal. Each must give no path rather than a guessed one.
  for (std::string_view broken : {"", "home\\x2", "home\\y20", "home\\xzz"}) {
    EXPECT_FALSE(Scheduler::unescapePath(broken).has_value()) << broken;
  }
  // Skipping comes last so that the table has been checked by then; a failed expectation above
  // still makes the test fail, not skip.
  if (!haveTool) GTEST_SKIP() << "systemd-escape is not installed: names checked against the rules alone";
}

TEST(ScheduleIntervals, ADayDividedEvenlyOrAWeek) {
  struct Case {
    ScheduleInterval interval;
    std::string calendar;
    std::string words;
    std::string cron;
  };
  const std::vector<Case> cases = {
      {ScheduleInterval::daily(), "daily", "daily", "0 0 * * *"},
      {ScheduleInterval::weekly(), "weekly", "weekly", "0 0 * * 1"},
      {ScheduleInterval::everyHours(1).value(), "hourly", "every hour", "0 * * * *"},
      {ScheduleInterval::everyHours(6).value(), "*-*-* 00/6:00:00", "every 6 hours", "0 */6 * * *"},
      {ScheduleInterval::everyHours(24).value(), "daily", "daily", "0 0 * * *"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.interval.calendar(), c.calendar);
    EXPECT_EQ(c.interval.describe(), c.words);
    EXPECT_EQ(c.interval.cronTime(), c.cron);
    // Reading a calendar text back must give an equal interval. As "daily" stands in two rows,
    // daily() and everyHours(24) both have to equal what it is read as.
    EXPECT_EQ(ScheduleInterval::fromCalendar(c.calendar), c.interval) << c.calendar;
  }
  // Five hours would run at 0, 5, 10, 15 and 20 o'clock and then again after only four. Zero
  // cannot be a divisor, and -6 leaves no remainder from 24, so a check of the remainder alone
  // would let it through.
  for (int hours : {0, 5, 7, 25, -6}) {
    auto refused = ScheduleInterval::everyHours(hours);
    ASSERT_FALSE(refused.has_value()) << hours;
    EXPECT_EQ(refused.error().message(),
              "--every takes a number of hours that divides a day (1, 2, 3, 4, 6, 8, 12 or 24), not " +
                  std::to_string(hours));
  }
  // The first has the shape a schedule writes but a step that does not divide a day; the second is
  // valid to systemd but is no interval this type can express.
  EXPECT_FALSE(ScheduleInterval::fromCalendar("*-*-* 00/5:00:00").has_value());
  EXPECT_FALSE(ScheduleInterval::fromCalendar("Mon..Fri 08:00").has_value());
}

// Every character systemd reads specially, in the destination and in the
// program's own path: systemd-analyze finds the program only when its path
// came through, and refuses a line that is not a unit's.
TEST(ScheduleUnits, PassSystemdAnalyzeVerifyWhateverThePaths) {
  if (!toolInstalled("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed: units not verified";
  TempDir home;
  // systemd refuses quotes and backslashes in a program's path (see below).
  fs::path programDirectory = home.path() / "bin 100% $HOME ${HOME} Zürich";
  fs::create_directories(programDirectory);
  fs::path program = programDirectory / "pixmora-export";
  // verify looks for the program named in ExecStart, so a real executable has to be at the awkward
  // path.
  fs::copy_file("/bin/true", program);
  Settings settings = settingsIn(home);
  // The \\n here is a backslash and the letter n, not a line break: if the backslash were not
  // escaped in the unit, systemd would read the pair as a newline.
  settings.programVariables.emplace_back("PIXMORA_CA_FILE", "/etc/ssl/100% \"proxy\" $CA\\n.pem");
  settings.programVariables.emplace_back("PIXMORA_CLIENT_SECRET", "s3cr3t-value");
  Scheduler scheduler(settings, program.string());
  // The last destination holds a real line break, which would split a directive in two if it were
  // written as it is.
  const std::vector<std::string> destinations = {
      "/home/me/Photos",
      "/srv/My Photos/100%/$HOME/${HOME}/\"quoted\"/back\\slash/it's/Zürich",
      "/tmp/line\nbreak",
  };
  for (const std::string& destination : destinations) {
    auto units = scheduler.unitsFor(ScheduleRequest{.destination = destination,
                                                    .interval = ScheduleInterval::everyHours(6).value(),
                                                    .exportOptions = {"--transfers", "4", "--checksum"}});
    ASSERT_TRUE(units.has_value()) << units.error().message();
    // A new directory for each destination keeps the units of an earlier round out of this check.
    TempDir unitDir;
    writeText(unitDir.path() / (units->name + ".service"), units->service);
    writeText(unitDir.path() / (units->name + ".timer"), units->timer);
    auto verified = runCommand({"systemd-analyze", "verify", (unitDir.path() / (units->name + ".service")).string(),
                                (unitDir.path() / (units->name + ".timer")).string()});
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(verified->status, 0) << destination << "\n" << verified->err << units->service;
    // The exit status alone is not enough: verify may only warn about a line it ignores, so its
    // error output has to be empty too.
    EXPECT_EQ(verified->err, "") << destination << "\n" << units->service;
    // Unit files can be read by others, so the secret must not show up in the service text.
    EXPECT_EQ(units->service.find("s3cr3t"), std::string::npos);
  }
}

TEST(ScheduleUnits, RunTheExportWithTheOptionsAndSettingsGivenAndKeepTheSecretApart) {
  TempDir home;
  Settings settings = settingsIn(home);
  settings.programVariables.emplace_back("PIXMORA_CLIENT_SECRET", "s3cr3t-value");
  Scheduler scheduler(settings, "/usr/bin/pixmora-export");
  auto units = scheduler.unitsFor(ScheduleRequest{.destination = "/srv/My Photos/100%/$HOME/\"q\"",
                                                  .interval = ScheduleInterval::daily(),
                                                  .exportOptions = {"--transfers", "4", "--checksum"}});
  ASSERT_TRUE(units.has_value()) << units.error().message();
  // The fixed prefix is followed by the escaped path: the leading slash goes, the inner ones
  // become dashes, and the space, %, $ and quotes become \x20, \x25, \x24 and \x22.
  EXPECT_EQ(units->name, "pixmora-export-srv-My\\x20Photos-100\\x25-\\x24HOME-\\x22q\\x22");
  std::string secrets = scheduler.secretsPath(units->name);
  EXPECT_EQ(secrets, (home.path() / ".config/pixmora-export" / (units->name + ".env")).string());
  // Escaping depends on the directive. Percent is doubled in both Description and ExecStart, since
  // systemd expands specifiers there, while $ is doubled and quotes get a backslash only in
  // ExecStart. The @ makes the second word the program's argv[0], so the arguments proper start at
  // "export". EnvironmentFile has no leading dash, which means the service will not start without
  // the secrets file.
  EXPECT_EQ(units->service,
            "# Written by pixmora-export schedule; \"pixmora-export schedule --remove DEST\" removes it.\n"
            "[Unit]\n"
            "Description=Pixmora export into /srv/My Photos/100%%/$HOME/\"q\"\n"
            "\n"
            "[Service]\n"
            "Type=oneshot\n"
            "Environment=\"PIXMORA_API_URL=https://api.example.com\"\n"
            "Environment=\"PIXMORA_TRANSFERS=4\"\n"
            "EnvironmentFile=" +
                secrets +
                "\n"
                "ExecStart=@\"/usr/bin/pixmora-export\" \"pixmora-export\" \"export\" \"--scheduled\" "
                "\"--transfers\" \"4\" \"--checksum\" \"/srv/My Photos/100%%/$$HOME/\\\"q\\\"\"\n"
                "# 75: another export was using the store; the timer's next run tries again.\n"
                "SuccessExitStatus=75\n"
                "Nice=10\n");
  // The line break at the front of each searched text ties it to the start of a line. Persistent
  // makes systemd catch up on a run missed while the machine was off.
  EXPECT_NE(units->timer.find("\n[Timer]\nOnCalendar=daily\n"), std::string::npos) << units->timer;
  EXPECT_NE(units->timer.find("\nPersistent=true\n"), std::string::npos) << units->timer;
  EXPECT_NE(units->timer.find("\n[Install]\nWantedBy=timers.target\n"), std::string::npos) << units->timer;
  EXPECT_EQ(units->secrets,
            "# The client secret of the scheduled export into /srv/My Photos/100%%/$HOME/\"q\"\n"
            "PIXMORA_CLIENT_SECRET='s3cr3t-value'\n");

  // Nothing that cannot name a unit, or that systemd would not run.
  auto quoted = Scheduler(settings, "/opt/it's/pixmora-export").unitsFor(ScheduleRequest{.destination = "/srv"});
  // The quote is refused in the program's path only; the destination above holds quotes and is
  // accepted.
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().message(),
            "systemd cannot run a program whose path holds a quote, a backslash or a control character: "
            "/opt/it's/pixmora-export");
  auto relative = scheduler.unitsFor(ScheduleRequest{.destination = "Photos"});
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().message(), "the destination must be an absolute path, not \"Photos\"");
  // With the 15 characters of the prefix, 300 letters make a name of 315 before any suffix, more
  // than the 255 bytes a file name can have on common Linux file systems.
  std::string deep = "/" + std::string(300, 'a');
  auto tooLong = scheduler.unitsFor(ScheduleRequest{.destination = deep});
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().message(), "the path of " + deep + " is too long to name a schedule after it");
}

// The window runs the terminal program, installed beside it or, in a build
// tree, in the folder of its own.
TEST(Scheduler, FindsTheTerminalProgramBesideTheWindows) {
  TempDir root;
  fs::create_directories(root.path() / "bin");
  fs::create_directories(root.path() / "build/src/shell");
  fs::create_directories(root.path() / "build/src/cli");
  fs::copy_file("/bin/true", root.path() / "bin/pixmora-export");
  fs::copy_file("/bin/true", root.path() / "build/src/cli/pixmora-export");
  EXPECT_EQ(Scheduler::exportProgramBeside((root.path() / "bin/pixmora-exporter").string()),
            (root.path() / "bin/pixmora-export").string());
  // Here nothing lies beside the window's program, so the search has to go from shell to its
  // sibling directory cli.
  EXPECT_EQ(Scheduler::exportProgramBeside((root.path() / "build/src/shell/pixmora-exporter").string()),
            (root.path() / "build/src/cli/pixmora-export").string());
  // A path that already names the terminal program comes back as it is.
  EXPECT_EQ(Scheduler::exportProgramBeside("/opt/else/pixmora-export"), "/opt/else/pixmora-export");
  auto missing = Scheduler::exportProgramBeside((root.path() / "pixmora-exporter").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "pixmora-export is not installed beside " + (root.path() / "pixmora-exporter").string());
  // Without a home nothing says where units are.
  Settings homeless;
  Scheduler scheduler(homeless, "/usr/bin/pixmora-export");
  // The destination is a valid absolute path, so the missing home is the reason left for unitsFor
  // to fail, and all three calls must report it in the same words.
  for (const Error& error : {scheduler.list().error(), scheduler.remove("/srv").error(),
                             scheduler.unitsFor(ScheduleRequest{.destination = "/srv"}).error()}) {
    EXPECT_EQ(error.message(), "cannot tell where the units are: neither XDG_CONFIG_HOME nor HOME is set");
  }
}

TEST(Scheduler, WithoutAUserInstanceNothingIsWrittenAndACrontabLineDoesTheSame) {
  TempDir home;
  Settings settings = settingsIn(home);
  settings.programVariables.emplace_back("PIXMORA_CLIENT_SECRET", "s3cr3t-value");
  // The space in the program's path forces quoting in the crontab line.
  Scheduler scheduler(settings, "/opt/pixmora export/pixmora-export");
  ScheduleRequest request{.destination = "/srv/100% it's",
                          .interval = ScheduleInterval::everyHours(6).value(),
                          .exportOptions = {"--transfers", "4"}};

  // No XDG_RUNTIME_DIR, then one without the instance's socket.
  for (const std::string& runtime : {std::string(), (home.path() / "run").string()}) {
    // The scheduler was built before this assignment, and the messages expected below differ with
    // it, so it has to see changes made to settings afterwards. The second directory is never
    // created.
    settings.runtimeDirectory = runtime;
    auto added = scheduler.add(request);
    ASSERT_FALSE(added.has_value());
    // The error kind lets a caller tell this case from other failures and offer the crontab line
    // instead.
    EXPECT_TRUE(added.error().is(ErrNoUserInstance));
    EXPECT_EQ(added.error().message(),
              runtime.empty() ? "no systemd user instance runs here (XDG_RUNTIME_DIR is not set)"
                              : "no systemd user instance runs here (" + runtime + "/systemd/private is missing)");
    // The check for an instance must come before any writing: not even an empty directory may be
    // left behind.
    EXPECT_FALSE(fs::exists(scheduler.unitDirectory()));
    EXPECT_FALSE(fs::exists(home.path() / ".config/pixmora-export"));
  }
  // Cron turns a bare % into a line break, hence \%, and the shell needs the apostrophe written as
  // '\'' to close, escape and reopen the quotes. Words without special characters stay unquoted.
  // The client secret is left out, which crontabNeedsSecret reports.
  EXPECT_EQ(scheduler.crontabLine(request),
            "0 */6 * * * PIXMORA_API_URL=https://api.example.com PIXMORA_TRANSFERS=4 "
            "'/opt/pixmora export/pixmora-export' export --scheduled --transfers 4 '/srv/100\\% it'\\''s'");
  EXPECT_TRUE(scheduler.crontabNeedsSecret());

  // Units left from a machine that had one are listed, and removed with
  // their secret and the timer's link.
  auto units = scheduler.unitsFor(request).value();
  // This rebuilds by hand what enabling a timer with WantedBy=timers.target leaves on disk: the
  // two units plus a link in timers.target.wants.
  fs::create_directories(fs::path(scheduler.unitDirectory()) / "timers.target.wants");
  fs::create_directories(fs::path(scheduler.secretsPath(units.name)).parent_path());
  writeText(fs::path(scheduler.unitDirectory()) / (units.name + ".service"), units.service);
  writeText(fs::path(scheduler.unitDirectory()) / (units.name + ".timer"), units.timer);
  writeText(scheduler.secretsPath(units.name), units.secrets);
  // The target is relative to the link's own directory, so ../ leads to the timer in the unit
  // directory.
  fs::create_symlink("../" + units.name + ".timer",
                     fs::path(scheduler.unitDirectory()) / "timers.target.wants" / (units.name + ".timer"));
  auto listed = scheduler.list();
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  // The service, the timer and the link together count as one schedule.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].destination, "/srv/100% it's");
  EXPECT_EQ((*listed)[0].interval, ScheduleInterval::everyHours(6).value());
  // Without a running instance there is nothing to ask for the next run, so it stays empty and
  // listing still succeeds.
  EXPECT_EQ((*listed)[0].nextRun, "");
  ASSERT_TRUE(scheduler.remove("/srv/100% it's").has_value());
  // The directory is checked for being empty because fs::exists follows links: it would answer
  // false for a link left dangling after its timer was removed.
  EXPECT_TRUE(fs::is_empty(scheduler.unitDirectory() + "/timers.target.wants"));
  EXPECT_FALSE(fs::exists(fs::path(scheduler.unitDirectory()) / (units.name + ".timer")));
  EXPECT_FALSE(fs::exists(fs::path(scheduler.unitDirectory()) / (units.name + ".service")));
  EXPECT_FALSE(fs::exists(scheduler.secretsPath(units.name)));
  // Removing a second time is an error of its own kind, not a silent success.
  auto again = scheduler.remove("/srv/100% it's");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(ErrNotScheduled));
  EXPECT_EQ(again.error().message(), "no scheduled export into /srv/100% it's");
}

}  // namespace
}  // namespace pixmora
