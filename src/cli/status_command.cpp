#include "cli/status_command.h"

#include <cstdio>

#include "app/app.h"
#include "app/status_json.h"
#include "cli/progress.h"
#include "cli/reports.h"

namespace pixmora::cli {
namespace {

// The last run's summary, when there is one, after the account's lines.
void printLastRun(App& app) {
  auto last = lastRunWithFailures(app);
  if (!last) return;
  std::fputs(lastRunText(last->run, last->failures).c_str(), stdout);
}

// status --json: the object on standard output whatever the outcome, so
// that a monitoring script always has one to read; the exit status and the
// message on standard error as without --json.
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
  if (auto last = lastRunWithFailures(app)) {
    run = std::move(last->run);
    failures = std::move(last->failures);
  }
  std::fputs((jsonText(accountStatusJson(account, run, failures)) + "\n").c_str(), stdout);
  std::fflush(stdout);
  if (!account.error.empty()) return fail(account.error);
  return account.signedIn ? 0 : kExitFailed;
}

int statusAsText(App& app) {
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
  std::printf("signed in as %s\nstorage used: %s\nfiles: %s\n", app.GetUserEmail().c_str(), formatBytes(*bytes).c_str(),
              formatCount(*count).c_str());
  printLastRun(app);
  return 0;
}

}  // namespace

CLI::App* addStatusCommand(CLI::App& cli, StatusArgs& args) {
  auto* command = cli.add_subcommand("status", "Show the account, the storage used and the files");
  command->add_flag("--json", args.json,
                    "Print the sign-in, the storage used, the files and the last export as one JSON object, for "
                    "monitoring scripts (the same exit status)");
  return command;
}

int runStatus(const StatusArgs& args, CommandSignals& signals) {
  auto settings = settingsFromEnvironment();
  if (!settings) return settings.error();
  // status has no progress to show: without this, a service that does not
  // answer would keep it silent through every retry.
  auto echoRetries = [](LogLevel, std::string_view message) {
    if (message.starts_with("retrying "))
      std::fprintf(stderr, "pixmora-export: %.*s\n", static_cast<int>(message.size()), message.data());
  };
  Session session(*settings, frontEndMode(false), signals, echoRetries, /*readOnly=*/true);
  if (signals.root().done()) return stopped("Nothing was changed.");
  int status = args.json ? statusAsJson(session.app()) : statusAsText(session.app());
  if (signals.caught()) return stopped("Nothing was changed.");
  return status;
}

}  // namespace pixmora::cli
