// pixmora-export: the export from a terminal, for machines without a
// display. The same engine, store, log and settings as the window.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/run_notice.h"
#include "app/schedule.h"
#include "app/status_json.h"
#include "auth/desktop.h"
#include "cli/desktop_notice.h"
#include "cli/reports.h"
#include "cli/schedule_command.h"
#include "cli/terminal_front_end.h"
#include "common/byte_rate.h"
#include "common/logger.h"
#include "common/settings.h"
#include "common/version.h"
#include "download/naming/directories.h"
#include "download/dry_run.h"
#include "download/sync/media_filter.h"
#include "download/sync/removed_media.h"
#include "download/report/run_report.h"
#include "download/transfer/transfer_rate.h"
#include "download/verifier.h"

namespace {

using namespace pixmora;
namespace fs = std::filesystem;

// The browser sign-in, with the address also on standard error for a user
// whose browser did not open. Without a browser to open, only the address:
// the user signs in on another device.
class TerminalDesktop : public Desktop {
 public:
  void withoutBrowser() { withoutBrowser_ = true; }
  void OpenURL(const std::string& url) override {
    if (withoutBrowser_) {
      std::fprintf(stderr, "Open this address in a web browser on any device and sign in:\n  %s\n", url.c_str());
      return;
    }
    std::fprintf(stderr, "Opening your browser to sign in. If it does not open, visit:\n  %s\n", url.c_str());
    browser_->OpenURL(url);
  }
  void HideWindow() override {}
  void ShowWindow() override {}
  Result<void> OpenFolder(const std::string& path) override { return browser_->OpenFolder(path); }

 private:
  std::unique_ptr<CommandLineDesktop> browser_ = CommandLineDesktop::fromEnvironment();
  bool withoutBrowser_ = false;
};

// No browser can be started here: no display to show one on, and none named.
bool noBrowserHere() {
  auto unset = [](const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || *value == '\0';
  };
  return unset("DISPLAY") && unset("WAYLAND_DISPLAY") && unset("BROWSER");
}

// The lines pasted on standard input, for a sign-in finished on another
// device. Polls, so that it notices the sign-in ending meanwhile.
std::optional<std::string> readPastedLine(const Context& ctx, int port, bool& prompted) {
  if (!prompted) {
    prompted = true;
    std::fprintf(stderr,
                 "Once you approve, the browser ends on an address beginning http://127.0.0.1:%d/ that does not "
                 "load. Copy that whole address from the browser, paste it here and press Enter:\n",
                 port);
  }
  std::string line;
  while (!ctx.done()) {
    pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    int ready = ::poll(&input, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::nullopt;
    if (ready == 0) continue;
    char buffer[1024];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // the end of the input: the browser may still come back
    line.append(buffer, static_cast<size_t>(n));
    if (size_t end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return std::nullopt;
}

// SIGINT and SIGTERM, and SIGUSR2 with which the watcher is told to end.
sigset_t watchedSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR2);
  return signals;
}

// Ctrl-C and SIGTERM end the current command the way the window's stop
// does; a second one ends the program at once. The signals must be blocked
// (blockSignals) before any thread starts, so that only the watcher takes
// them.
class SignalWatcher {
 public:
  static void blockSignals() {
    sigset_t signals = watchedSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  }
  explicit SignalWatcher(std::function<void()> onSignal)
      : thread_([this, onSignal = std::move(onSignal)] {
          sigset_t signals = watchedSignals();
          int signal = 0;
          if (sigwait(&signals, &signal) != 0 || signal == SIGUSR2) return;
          caught_ = true;
          onSignal();
          if (sigwait(&signals, &signal) != 0 || signal == SIGUSR2) return;
          std::fflush(nullptr);
          _exit(130);
        }) {}
  ~SignalWatcher() {
    pthread_kill(thread_.native_handle(), SIGUSR2);  // harmless once it has ended
  }
  bool caught() const { return caught_; }

 private:
  std::atomic<bool> caught_ = false;
  std::jthread thread_;
};

// Exit statuses, as --help, the README and the manual page give them.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSomeFilesFailed = 3;
constexpr int kExitTryLater = 75;  // EX_TEMPFAIL
constexpr int kExitInterrupted = 130;

constexpr const char* kExitStatuses =
    "Exit status: 0 done; 1 failed (status: not signed in; verify: the export is not complete); 2 the command "
    "line was not understood; 3 the export finished but some files could not be exported or are no longer at the "
    "service; 75 a scheduled export found another export using the store (the next run tries again); 130 "
    "interrupted.\n";

int fail(const std::string& message) {
  std::fprintf(stderr, "pixmora-export: %s\n", message.c_str());
  return kExitFailed;
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "pixmora-export: %s\nTry 'pixmora-export --help' for more information.\n", message.c_str());
  return kExitUsage;
}

// What CLI11 would call a missing subcommand when the user typed a wrong
// one, or an option the program does not have before any command: the word
// itself, so that a slip is seen at once. Nothing when the words before the
// command are all known, or when help or the version is asked for.
std::optional<std::string> unknownLeadingWord(const CLI::App& cli, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--") return std::nullopt;
    if (word.starts_with("-")) {
      if (word == "-h" || word == "--help" || word == "--version") return std::nullopt;
      return "unknown option '" + std::string(word) + "'";
    }
    for (const CLI::App* command : cli.get_subcommands({})) {
      if (command->get_name() == word) return std::nullopt;
    }
    return "unknown command '" + std::string(word) + "'";
  }
  return "a command is required: login, status, export, verify, schedule or logout";
}

// The messages CLI11 gives, reworded where they would not name the word.
std::string usageMessage(const CLI::ParseError& error) {
  std::string text = error.what();
  for (std::string_view prefix :
       {"The following argument was not expected: ", "The following arguments were not expected: "}) {
    if (text.starts_with(prefix)) return "unknown option or argument '" + text.substr(prefix.size()) + "'";
  }
  return text;
}

// A DEST that is already this account's root folder ("Pixmora Download
// EMAIL") stands for the folder it is in: exporting into it would make a
// second root folder inside the first and fetch everything again.
std::string outsideRootFolder(const std::string& destination, const std::string& userEmail) {
  fs::path path(destination);
  if (userEmail.empty() || path.filename() != rootFolderName(userEmail) || !path.has_parent_path()) {
    return destination;
  }
  std::string parent = path.parent_path().string();
  std::fprintf(stderr, "pixmora-export: %s is the root folder of this account's export; using %s\n",
               destination.c_str(), parent.c_str());
  return parent;
}

// The last run's summary, when there is one, after the account's lines.
void printLastRun(App& app) {
  auto run = lastRunOf(app.store());
  if (!run || !*run) return;
  auto failures = app.store().GetRunFailures((*run)->ID, 1000);
  std::fputs(cli::lastRunText(**run, failures ? *failures : std::vector<RunFailure>{}).c_str(), stdout);
}

// pixmora-export verify: findings on standard output (lines, or JSON lines),
// a live progress line on standard error when that is a terminal.
int verify(App& app, const Context& ctx, const std::string& destination, bool json,
           const std::function<bool()>& interrupted) {
  bool live = ::isatty(STDERR_FILENO) != 0;
  bool lineOpen = false;
  TransferRate speed;
  auto lastDrawn = std::chrono::steady_clock::time_point{};
  auto clearLine = [&] {
    if (lineOpen) std::fputs("\r\x1b[K", stderr);
    lineOpen = false;
  };
  Verifier::Callbacks callbacks;
  callbacks.finding = [&](const VerifyFinding& finding) {
    if (json) {
      std::fputs((cli::findingJson(finding).dump() + "\n").c_str(), stdout);
      return;
    }
    if (auto line = cli::findingLine(finding)) {
      clearLine();
      std::fputs((*line + "\n").c_str(), stdout);
      std::fflush(stdout);
    }
  };
  callbacks.progress = [&](const VerifyProgress& progress) {
    if (!live) return;
    auto now = std::chrono::steady_clock::now();
    speed.add(now, progress.bytes);
    if (now - lastDrawn < std::chrono::milliseconds(100)) return;
    lastDrawn = now;
    std::fputs(("\r" + cli::verifyProgressLine(progress, speed.bytesPerSecond()) + "\x1b[K").c_str(), stderr);
    std::fflush(stderr);
    lineOpen = true;
  };
  Verifier verifier(app.store(), app.directories(), app.api());
  auto started = std::chrono::steady_clock::now();
  auto totals = verifier.run(ctx, destination, callbacks);
  clearLine();
  if (interrupted()) return kExitInterrupted;
  if (!totals) return fail(Error::wrap("could not verify " + destination, totals.error()).message());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (json) {
    std::fputs((cli::verifySummaryJson(*totals, seconds).dump() + "\n").c_str(), stdout);
  } else {
    std::fputs(cli::verifySummaryText(*totals, seconds).c_str(), stdout);
  }
  return totals->ok() ? 0 : 1;
}

// --notify: the notice the run's end calls for, when there is one and a
// session bus to send it on. A notice that cannot be sent changes nothing
// else: the export's outcome stands.
void notifyDesktop(const Status& last, Logger& logger) {
  auto notice = runNotice(last);
  if (!notice) return;
  auto bus = cli::sessionBusAddress();
  if (!bus) {
    logger.debug("no session bus: the desktop notice \"" + notice->text() + "\" is not sent");
    return;
  }
  if (auto sent = cli::sendDesktopNotice(*bus, *notice); !sent) {
    std::fprintf(stderr, "pixmora-export: could not send the desktop notice: %s\n", sent.error().message().c_str());
  }
}

// The start-up refresh failed without the service refusing it.
std::string stillSignedIn(const Error& err) { return err.message() + " (you are still signed in: try again later)"; }

// pixmora-export status --json: the object on standard output whatever the
// outcome, so that a monitoring script always has one to read; the exit
// status and the message on standard error as without --json.
int statusAsJson(App& app) {
  AccountStatus account{.signedIn = app.IsLoggedIn()};
  if (account.signedIn) {
    account.email = app.GetUserEmail();
    if (auto kept = app.sessionCheckError()) {
      account.error = stillSignedIn(*kept);
    } else if (auto bytes = app.GetBytesUsed(); !bytes) {
      account.error = bytes.error().message();
    } else if (auto count = app.GetMediaCount(); !count) {
      account.error = count.error().message();
    } else {
      account.bytesUsed = *bytes;
      account.files = *count;
    }
  }
  std::optional<RunSummary> run;
  std::vector<RunFailure> failures;
  if (auto found = lastRunOf(app.store()); found && *found) {
    run = **found;
    if (auto listed = app.store().GetRunFailures(run->ID, 1000)) failures = std::move(*listed);
  }
  auto object = accountStatusJson(account, run, failures);
  std::fputs((object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n").c_str(), stdout);
  std::fflush(stdout);
  if (!account.error.empty()) return fail(account.error);
  return account.signedIn ? 0 : kExitFailed;
}

// pixmora-export export --dry-run: the plan on standard output, a line per
// file then the totals (or JSON lines), the listing's progress on standard
// error as an export shows it.
int planExport(App& app, cli::TerminalFrontEnd& frontEnd, cli::TerminalFrontEnd::Mode mode,
               const std::string& destination, const ExportOptions& options, const std::function<bool()>& interrupted) {
  bool json = mode == cli::TerminalFrontEnd::Mode::Json;
  DryRun::Callbacks callbacks;
  // The JSON lines are the plan's alone, for a script to read.
  if (!json) callbacks.progress = [&](const Status& record) { frontEnd.showStatus(record); };
  bool listed = false;
  callbacks.file = [&](const PlannedFile& file) {
    if (!listed) frontEnd.finish();
    listed = true;
    std::string line = json ? cli::planJson(file).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                            : cli::planLine(file);
    std::fputs((line + "\n").c_str(), stdout);
  };
  auto plan = app.planExport(destination, options, callbacks);
  frontEnd.finish();
  if (interrupted()) return kExitInterrupted;
  if (!plan) return fail(plan.error().message());
  if (json) {
    std::fputs(
        (cli::planSummaryJson(*plan).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n")
            .c_str(),
        stdout);
  } else {
    std::fputs(cli::planSummaryText(*plan).c_str(), stdout);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // From the first moment: a Ctrl-C during start-up (a refresh that hangs)
  // must end the program too.
  SignalWatcher::blockSignals();
  Context root = Context::background();
  std::mutex runningMutex;
  App* running = nullptr;  // guarded by runningMutex
  SignalWatcher signals([&] {
    std::lock_guard guard(runningMutex);
    if (running != nullptr) running->StopDownload();
    root.cancel();
  });

  CLI::App cli{"Copies every photo and video of your Pixmora account into a folder.", "pixmora-export"};
  cli.set_version_flag("--version", version::line("pixmora-export"));
  cli.require_subcommand(1);
  auto* login = cli.add_subcommand("login", "Sign in through your web browser");
  bool noBrowser = false;
  login->add_flag("--no-browser", noBrowser,
                  "Print the sign-in address instead of opening a browser: sign in on any device, then paste "
                  "the address the browser ends on (the default without a display and without BROWSER)");
  auto* logout = cli.add_subcommand("logout", "Sign out through your web browser and empty the export queue");
  auto* status = cli.add_subcommand("status", "Show the account, the storage used and the files");
  bool statusJson = false;
  status->add_flag("--json", statusJson,
                   "Print the sign-in, the storage used, the files and the last export as one JSON object, for "
                   "monitoring scripts (the same exit status)");
  auto* exportCommand = cli.add_subcommand("export", "Export the account into DEST");
  std::string destination;
  bool json = false;
  bool checksum = false;
  exportCommand->add_option("DEST", destination, "The folder to export into (it must exist)")->required();
  exportCommand->add_flag("--json", json, "Print every progress record as a JSON line, then the run's summary");
  std::optional<int> transfers;
  std::vector<std::string> includeFolders;
  std::vector<std::string> excludeFolders;
  std::optional<std::string> only;
  bool notify = false;
  bool prune = false;
  int64_t maxPrune = PruneGuards::kDefaultMaxPrune;
  std::optional<std::string> bandwidthLimit;
  // The export's options: schedule takes them too and gives them to the export it runs.
  auto addExportOptions = [&](CLI::App* command) {
    command
        ->add_option("--transfers", transfers,
                     "Files to transfer at once, 1 to 32 (or PIXMORA_TRANSFERS); without it the export "
                     "starts with 8 and adds more while they make it faster. Names and folders come "
                     "out the same whatever the number")
        ->check(CLI::Range(1, ExportOptions::kMostTransfers));
    command->add_flag("--checksum", checksum,
                      "Keep a file already on disk only when its MD5 sum matches, not just "
                      "its size; download it again otherwise");
    command->add_flag("--notify", notify,
                      "Send a desktop notification when the export fails or some files could not be exported, "
                      "if a session bus is there (DBUS_SESSION_BUS_ADDRESS, or XDG_RUNTIME_DIR/bus); a scheduled "
                      "export always does");
    command
        ->add_option("--bwlimit", bandwidthLimit,
                     "Receive at most RATE bytes per second, all transfers together: 800K, 2.5M, 1G "
                     "(K = 1024 bytes, M = 1024K, G = 1024M), or off (default PIXMORA_BWLIMIT, or no limit)")
        ->type_name("RATE");
    command
        ->add_option("--include-folder", includeFolders,
                     "Export only the media directly in this folder: its path below the account's top folder, "
                     "with the names the service gives the folders and / between them (Trips/2019; \\/ for a / "
                     "inside a name); a trailing /** takes everything below it too. Repeatable; with any, only "
                     "what one of them takes is exported")
        ->type_name("PATH")
        ->allow_extra_args(false);
    command
        ->add_option("--exclude-folder", excludeFolders,
                     "Leave out the media in this folder, named as for --include-folder (Scans/** for the folder "
                     "and everything below it). Repeatable; an exclude wins over an include")
        ->type_name("PATH")
        ->allow_extra_args(false);
    command
        ->add_option("--only", only,
                     "Export only photos, or only videos (the media the service lists with a video). Files left "
                     "out by the filters are neither downloaded nor counted; verify and status leave them out too")
        ->type_name("photos|videos");
    auto* pruneFlag = command->add_flag(
        "--prune", prune,
        "Move the files of media removed at the service into DEST/Pixmora Removed EMAIL/DATE/, under the same "
        "paths; nothing is deleted. Nothing is moved when the listing was not whole, when any file of the run "
        "failed, or when that would move more than --max-prune files or more than 10% of the export");
    command
        ->add_option("--max-prune", maxPrune,
                     "With --prune: the most files one run may move away (default 100); a run that would move "
                     "more moves none")
        ->check(CLI::Validator(
            [](const std::string& value) { return value.starts_with('-') ? std::string("must be 0 or more") : ""; },
            "N"))
        ->needs(pruneFlag);
  };
  addExportOptions(exportCommand);
  bool scheduled = false;
  auto* scheduledFlag =
      exportCommand->add_flag("--scheduled", scheduled,
                              "Run as a schedule does: when another export is using the store, end at once with exit "
                              "status 75 and a line in the log");
  bool dryRun = false;
  exportCommand
      ->add_flag("--dry-run", dryRun,
                 "List what the export would download, move on disk and, with --prune, move aside (without it, the "
                 "files of media removed at the service), with totals of files and bytes, whether --prune's guards "
                 "would hold it back and whether it fits in the free space. Reads the service and DEST, and changes "
                 "nothing in DEST nor in the store; exit status 0 once the plan is made")
      ->excludes(scheduledFlag);
  auto* verifyCommand =
      cli.add_subcommand("verify",
                         "Check the export in DEST against the last listing: every file's size and MD5 sum, and "
                         "files that no media accounts for; the media the last export's filters left out are not "
                         "looked for. Needs the sign-in: folder names, and the number of "
                         "media the service counts, come from the service. Exit status 0 only when the last "
                         "listing holds every media the service counts and each is on disk and verified (or has "
                         "no MD5 sum to check)");
  verifyCommand->add_option("DEST", destination, "The folder the export was made into")->required();
  verifyCommand->add_flag("--json", json, "Print every finding, then the totals, as JSON lines");
  auto* scheduleCommand =
      cli.add_subcommand("schedule",
                         "Export into DEST by itself, daily, weekly or every few hours, as a systemd user timer "
                         "with the export options and PIXMORA_* settings given now; without a systemd user "
                         "instance, suggests a crontab line");
  cli::ScheduleArguments scheduleArguments;
  scheduleCommand->add_option("DEST", destination, "The folder to export into (it must exist)");
  scheduleCommand->add_flag("--daily", scheduleArguments.daily, "Every day at midnight");
  scheduleCommand->add_flag("--weekly", scheduleArguments.weekly, "Every Monday at midnight");
  scheduleCommand
      ->add_option("--every", scheduleArguments.everyHours,
                   "Every HOURS hours, a number that divides a day (1, 2, 3, 4, 6, 8, 12 or 24)")
      ->type_name("HOURS");
  scheduleCommand->add_flag("--list", scheduleArguments.list, "Show the scheduled exports and their next runs");
  scheduleCommand->add_flag("--remove", scheduleArguments.remove, "Stop and remove the scheduled export into DEST");
  addExportOptions(scheduleCommand);
  cli.footer(kExitStatuses);
  if (auto unknown = unknownLeadingWord(cli, argc, argv)) return usageError(*unknown);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::Success& done) {  // --help, --version
    return cli.exit(done);
  } catch (const CLI::ParseError& error) {
    return usageError(usageMessage(error));
  }
  MediaFilter filter;
  for (const std::string& path : includeFolders) {
    if (auto added = filter.include(path); !added) return usageError(added.error().message());
  }
  for (const std::string& path : excludeFolders) {
    if (auto added = filter.exclude(path); !added) return usageError(added.error().message());
  }
  if (only) {
    if (auto set = filter.only(*only); !set) return usageError(set.error().message());
  }

  if (verifyCommand->parsed()) {
    std::error_code error;
    fs::path absolute = fs::absolute(destination, error);
    if (error || !fs::is_directory(absolute, error)) {
      return fail(destination + ": not a directory");
    }
    destination = absolute.lexically_normal().string();
  }
  if (exportCommand->parsed() || (scheduleCommand->parsed() && !destination.empty() && !scheduleArguments.remove)) {
    std::error_code error;
    fs::path absolute = fs::absolute(destination, error);
    if (error || !fs::is_directory(absolute, error)) {
      return fail(destination + ": not a directory");
    }
    if (::access(absolute.c_str(), W_OK | X_OK) != 0) {
      return fail(destination + ": not writable");
    }
    destination = absolute.lexically_normal().string();
  }

  std::optional<int64_t> bytesPerSecond;
  if (bandwidthLimit) {
    auto rate = parseByteRate(*bandwidthLimit);
    if (!rate) return usageError("--bwlimit " + rate.error().message());
    bytesPerSecond = *rate;
  }
  // A flag stands in for its variable, which is then not even read.
  auto configured = Settings::fromEnvironment({.transfers = transfers, .bandwidthLimit = bytesPerSecond});
  if (!configured) return fail(configured.error().message());
  Settings settings = std::move(*configured);
  if (scheduleCommand->parsed()) {
    if (scheduleArguments.remove && !destination.empty()) {
      std::error_code error;
      destination = fs::absolute(destination, error).lexically_normal().string();
    }
    if (destination.size() > 1 && destination.ends_with('/')) destination.pop_back();
    scheduleArguments.destination = destination;
    // What was given of the export's options, as it was given.
    for (const CLI::Option* option : scheduleCommand->get_options()) {
      if (option->count() == 0 || option->get_positional() ||
          exportCommand->get_option_no_throw(option->get_name()) == nullptr) {
        continue;
      }
      scheduleArguments.exportOptions.push_back(option->get_name());
      if (option->get_expected_min() == 0) continue;  // a flag
      for (const std::string& value : option->results()) scheduleArguments.exportOptions.push_back(value);
    }
    auto self = Scheduler::thisProgram();
    if (!self) return fail(self.error().message());
    return cli::runSchedule(scheduleArguments, settings, *self);
  }
  // A full disk or a read-only home must not end an export that writes elsewhere.
  Logger logger(settings.logPath(), LogLevel::Error, Logger::OnWriteFailure::CarryOn);
  cli::TerminalFrontEnd::Mode mode =
      json ? cli::TerminalFrontEnd::Mode::Json
           : (::isatty(STDERR_FILENO) ? cli::TerminalFrontEnd::Mode::Live : cli::TerminalFrontEnd::Mode::Plain);
  if (status->parsed()) {
    // status has no progress to show: without this, a service that does not
    // answer would keep it silent through every retry.
    logger.setEcho([](LogLevel, std::string_view message) {
      if (message.starts_with("retrying "))
        std::fprintf(stderr, "pixmora-export: %.*s\n", static_cast<int>(message.size()), message.data());
    });
  }
  cli::TerminalFrontEnd frontEnd(mode, logger);
  TerminalDesktop desktop;
  App app(settings, logger);
  app.startup(root, frontEnd, desktop);
  {
    std::lock_guard guard(runningMutex);
    running = &app;
  }
  struct Forget {
    std::mutex& mutex;
    App*& app;
    ~Forget() {
      std::lock_guard guard(mutex);
      app = nullptr;
    }
  } forget{runningMutex, running};
  if (root.done()) return kExitInterrupted;

  if (login->parsed()) {
    PastedAddressReader pasted;
    if (noBrowser || noBrowserHere()) {
      desktop.withoutBrowser();
      pasted = [prompted = false](const Context& ctx, int port) mutable { return readPastedLine(ctx, port, prompted); };
    }
    if (auto done = app.Login(pasted); !done) return signals.caught() ? kExitInterrupted : fail(done.error().message());
    std::fprintf(stderr, "Signed in as %s\n", app.GetUserEmail().c_str());
    return 0;
  }
  if (logout->parsed()) {
    // Nobody to sign out: the browser would wait for a sign-out that never comes.
    if (!app.IsLoggedIn()) return fail("not signed in");
    if (auto done = app.Logout(); !done) return signals.caught() ? kExitInterrupted : fail(done.error().message());
    std::fprintf(stderr, "Signed out\n");
    return 0;
  }
  if (status->parsed() && statusJson) return statusAsJson(app);
  if (status->parsed()) {
    if (!app.IsLoggedIn()) {
      std::printf("not signed in\n");
      printLastRun(app);
      return 1;
    }
    if (auto kept = app.sessionCheckError()) return fail(stillSignedIn(*kept));
    auto bytes = app.GetBytesUsed();
    if (!bytes) return fail(bytes.error().message());
    auto count = app.GetMediaCount();
    if (!count) return fail(count.error().message());
    std::printf("signed in as %s\nstorage used: %s\nfiles: %s\n", app.GetUserEmail().c_str(),
                cli::formatBytes(*bytes).c_str(), cli::formatCount(*count).c_str());
    printLastRun(app);
    return 0;
  }
  if (verifyCommand->parsed()) {
    if (!app.IsLoggedIn()) return fail("not signed in: run \"pixmora-export login\" first");
    destination = outsideRootFolder(destination, app.GetUserEmail());
    return verify(app, root, destination, json, [&] { return signals.caught(); });
  }

  // export
  // A scheduled export is watched by no one: its failures are told.
  notify = notify || scheduled;
  auto notifyFailed = [&](const std::string& message) {
    if (notify) notifyDesktop(Status{.Stage = RunStage::Failed, .Error = message}, logger);
    return fail(message);
  };
  if (!app.IsLoggedIn()) return notifyFailed("not signed in: run \"pixmora-export login\" first");
  destination = outsideRootFolder(destination, app.GetUserEmail());
  if (auto kept = app.sessionCheckError()) {
    // The run never starts, but a reader of the records still gets its end.
    if (mode == cli::TerminalFrontEnd::Mode::Json) {
      frontEnd.showStatus(Status{.Stage = RunStage::Failed, .Error = kept->message()});
    }
    return notifyFailed(stillSignedIn(*kept));
  }
  if (dryRun) {
    return planExport(
        app, frontEnd, mode, destination,
        ExportOptions{.checksum = checksum, .filter = std::move(filter), .prune = prune, .maxPrune = maxPrune},
        [&] { return signals.caught(); });
  }
  // A scheduled run comes back with the timer: the export already running
  // is no failure of its. Held through the run, which shares it.
  StoreLock::Hold heldForSchedule;
  if (scheduled) {
    auto held = app.holdStore();
    if (!held && held.error().is(ErrStoreInUse)) {
      std::string message = "scheduled export into " + destination + " skipped: " + held.error().message();
      logger.error(message);
      std::fprintf(stderr, "pixmora-export: %s\n", message.c_str());
      return kExitTryLater;
    }
    if (held) heldForSchedule = std::move(*held);
  }
  app.StartDownload(destination, ExportOptions{.checksum = checksum,
                                               .transfers = transfers ? transfers : settings.transfers,
                                               .bytesPerSecond = settings.bandwidthLimit,
                                               .filter = std::move(filter),
                                               .prune = prune,
                                               .maxPrune = maxPrune});
  app.waitForRuns();
  frontEnd.finish();
  if (signals.caught()) {
    std::fputs("Stopped. Run the same command to resume.\n", stderr);
    return kExitInterrupted;
  }
  auto last = frontEnd.lastRecord();
  if (notify)
    notifyDesktop(last.value_or(Status{.Stage = RunStage::Failed, .Error = "the export ended without a result"}),
                  logger);
  if (last && last->Stage == RunStage::Finished) {
    // What the run did, so that a log or a pipe ends with it too; the
    // rows done in the "finished" line count files that were kept,
    // skipped or failed alike.
    std::optional<RunSummary> run;
    std::vector<RunFailure> failures;
    if (auto found = lastRunOf(app.store()); found && *found) {
      run = **found;
      if (auto listed = app.store().GetRunFailures(run->ID, 1000)) failures = std::move(*listed);
    }
    if (mode == cli::TerminalFrontEnd::Mode::Json) {
      if (run) {
        nlohmann::ordered_json summary = {{"kind", "summary"}};
        summary.update(runJson(*run, failures));
        std::fputs((summary.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n").c_str(),
                   stdout);
      }
    } else if (run) {
      std::fputs(cli::runBreakdown(*run, "").c_str(), stderr);
    }
    if (last->Error.empty()) return 0;
    // Some files could not be exported: the rest are, and the next run tries those again.
    std::fprintf(stderr, "pixmora-export: %s\n", last->Error.c_str());
    for (const RunFailure& failure : failures) {
      std::fprintf(stderr, "  %s: %s\n",
                   failure.Path.empty() ? ("media " + failure.MediaID).c_str() : failure.Path.c_str(),
                   failure.Reason.c_str());
    }
    return kExitSomeFilesFailed;
  }
  // A run that failed before it could look for removed files says so
  // when moving them was asked for.
  std::optional<RunSummary> failed;
  if (auto found = lastRunOf(app.store()); prune && found && *found && !(*found)->PruneHeldBack.empty()) {
    failed = **found;
  }
  if (mode == cli::TerminalFrontEnd::Mode::Json) {
    if (failed) {
      nlohmann::ordered_json summary = {{"kind", "summary"}};
      summary.update(runJson(*failed, {}));
      std::fputs((summary.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n").c_str(),
                 stdout);
    }
    return fail(last ? last->Error : "the export ended without a result");
  }
  if (failed) {
    std::fprintf(stderr, "pixmora-export: %s\n",
                 RemovedMedia::heldBackLine(failed->RemovedFiles, failed->PruneHeldBack).c_str());
  }
  return 1;
}
