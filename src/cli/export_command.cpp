/*
 * Declares the export subcommand's options and takes one export from its parsed arguments to an
 * exit status. The arguments are checked before a Session is made, and the sign-in is looked at
 * once the Session has started. From there a dry run prints a plan and returns, while a real run
 * is started, waited for and judged by two things: the front end's last record, which says how it
 * ended, and the run kept in the store, which gives the counts, the failures and the reason a
 * prune was held back.
 */
#include "cli/export_command.h"

#include <cstdio>
#include <functional>
#include <utility>

#include "app/app.h"
#include "app/run_notice.h"
#include "app/status_json.h"
#include "cli/desktop_notice.h"
#include "cli/reports.h"
#include "common/byte_rate.h"
#include "common/logger.h"
#include "db/store_lock.h"
#include "download/dry_run.h"
#include "download/manager.h"
#include "download/report/run_report.h"

namespace pixmora::cli {
namespace {

// --notify: the notice the run's end calls for, when there is one and a
// session bus to send it on. A notice that cannot be sent changes nothing
// else: the export's outcome stands.
void notifyDesktop(const Status& last, Logger& logger) {
  // Not every status calls for a notice: with none, the bus is not looked up at all.
  auto notice = runNotice(last);
  if (!notice) return;
  auto bus = sessionBusAddress();
  if (!bus) {
    logger.debug("no session bus: the desktop notice \"" + notice->text() + "\" is not sent");
    return;
  }
  if (auto sent = sendDesktopNotice(*bus, *notice); !sent) {
    std::fprintf(stderr, "pixmora-export: could not send the desktop notice: %s\n", sent.error().message().c_str());
  }
}

// The run's summary as the closing JSON line of export --json.
void printSummaryJson(const RunSummary& run, const std::vector<RunFailure>& failures) {
  // ordered_json keeps the order of insertion, so the line starts with its kind, and a reader can
  // tell it from the progress records before it.
  nlohmann::ordered_json summary = {{"kind", "summary"}};
  summary.update(runJson(run, failures));
  std::fputs((jsonText(summary) + "\n").c_str(), stdout);
}

// pixmora-export export --dry-run: the plan on standard output, a line per
// file then the totals (or JSON lines), the listing's progress on standard
// error as an export shows it.
int planExport(App& app, TerminalFrontEnd& frontEnd, TerminalFrontEnd::Mode mode, const std::string& destination,
               const ExportOptions& options, const std::function<bool()>& interrupted) {
  bool json = mode == TerminalFrontEnd::Mode::Json;
  DryRun::Callbacks callbacks;
  // The JSON lines are the plan's alone, for a script to read.
  if (!json) callbacks.progress = [&](const Status& record) { frontEnd.showStatus(record); };
  bool listed = false;
  // The first planned file ends the progress display, once, so that the plan's lines on standard
  // output do not run into a live line on the same terminal.
  callbacks.file = [&](const PlannedFile& file) {
    if (!listed) frontEnd.finish();
    listed = true;
    std::string line = json ? jsonText(planJson(file)) : planLine(file);
    std::fputs((line + "\n").c_str(), stdout);
  };
  auto plan = app.planExport(destination, options, callbacks);
  frontEnd.finish();
  // Looked at before the plan's own error: a plan cut short by a signal may come back as a
  // failure, and the user should be told it was stopped, with status 130 instead of 1.
  if (interrupted()) return stopped("The dry run changed nothing: run it again to see the whole plan.");
  if (!plan) return fail(plan.error().message());
  if (json) {
    std::fputs((jsonText(planSummaryJson(*plan)) + "\n").c_str(), stdout);
  } else {
    std::fputs(planSummaryText(*plan).c_str(), stdout);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

// The options are returned in the order they are added, for a caller that needs to refer to them
// afterwards; addExportCommand has no use for the list. An option added here must be pushed too,
// or such a caller will not know of it.
std::vector<const CLI::Option*> addExportOptions(CLI::App& command, ExportOptionArgs& options) {
  std::vector<const CLI::Option*> added;
  added.push_back(command
                      .add_option("--transfers", options.transfers,
                                  "Files to transfer at once, 1 to 32 (or PIXMORA_TRANSFERS); without it the export "
                                  "starts with 8 and adds more while they make it faster. Names and folders come "
                                  "out the same whatever the number")
                      ->check(CLI::Range(1, ExportOptions::kMostTransfers)));
  added.push_back(command.add_flag("--checksum", options.checksum,
                                   "Keep a file already on disk only when its MD5 sum matches, not just "
                                   "its size; download it again otherwise"));
  added.push_back(
      command.add_flag("--notify", options.notify,
                       "Send a desktop notification when the export fails or some files could not be exported, "
                       "if a session bus is there (DBUS_SESSION_BUS_ADDRESS, or XDG_RUNTIME_DIR/bus); a scheduled "
                       "export always does"));
  // Kept as text here and parsed in checkExportOptions, so a bad rate is found after the command
  // line itself has been accepted, and is still reported as a usage error.
  added.push_back(command
                      .add_option("--bwlimit", options.bandwidthLimit,
                                  "Receive at most RATE bytes per second, all transfers together: 800K, 2.5M, 1G "
                                  "(K = 1024 bytes, M = 1024K, G = 1024M), or off (default PIXMORA_BWLIMIT, or no "
                                  "limit)")
                      ->type_name("RATE"));
  // Without allow_extra_args(false) a list option goes on taking values: in "--include-folder
  // Trips DEST" it would swallow DEST as a second folder. With it, each use of the flag takes one
  // path.
  added.push_back(
      command
          .add_option("--include-folder", options.includeFolders,
                      "Export only the media directly in this folder: its path below the account's top folder, "
                      "with the names the service gives the folders and / between them (Trips/2019; \\/ for a / "
                      "inside a name); a trailing /** takes everything below it too. Repeatable; with any, only "
                      "what one of them takes is exported")
          ->type_name("PATH")
          ->allow_extra_args(false));
  added.push_back(
      command
          .add_option("--exclude-folder", options.excludeFolders,
                      "Leave out the media in this folder, named as for --include-folder (Scans/** for the folder "
                      "and everything below it). Repeatable; an exclude wins over an include")
          ->type_name("PATH")
          ->allow_extra_args(false));
  added.push_back(
      command
          .add_option("--only", options.only,
                      "Export only photos, or only videos (the media the service lists with a video). Files left "
                      "out by the filters are neither downloaded nor counted; verify and status leave them out too")
          ->type_name("photos|videos"));
  // The pointer is kept because the two limits below depend on it: giving either of them without
  // --prune is refused while the command line is parsed.
  auto* pruneFlag = command.add_flag(
      "--prune", options.prune,
      "Move the files of media removed at the service into DEST/Pixmora Removed EMAIL/DATE/, under the same "
      "paths; nothing is deleted. Nothing is moved when the listing was not whole, when any file of the run "
      "failed, or when that would move more than --max-prune files or more than 10% of the export");
  added.push_back(pruneFlag);
  // The sign is tested on the text as typed, so -5 is answered with "must be 0 or more", while 0
  // passes this check.
  added.push_back(
      command
          .add_option("--max-prune", options.maxPrune,
                      "With --prune: the most files one run may move away (default 100); a run that would move "
                      "more moves none")
          ->check(CLI::Validator(
              [](const std::string& value) { return value.starts_with('-') ? std::string("must be 0 or more") : ""; },
              "N"))
          ->needs(pruneFlag));
  added.push_back(command
                      .add_option("--max-prune-percent", options.maxPrunePercent,
                                  "With --prune: the most of the export, in percent, one run may move away (default "
                                  "10); a run that would move more moves none")
                      ->check(CLI::Range(1, 100))
                      ->needs(pruneFlag));
  return added;
}

CLI::App* addExportCommand(CLI::App& cli, ExportArgs& args) {
  auto* command = cli.add_subcommand("export", "Export the account into DEST");
  command->add_option("DEST", args.destination, "The folder to export into (it must exist)")->required();
  command->add_flag("--json", args.json, "Print every progress record as a JSON line, then the run's summary");
  addExportOptions(*command, args.options);
  auto* scheduledFlag =
      command->add_flag("--scheduled", args.scheduled,
                        "Run as a schedule does: when another export is using the store, end at once with exit "
                        "status 75 and a line in the log");
  command
      ->add_flag("--dry-run", args.dryRun,
                 "List what the export would download, move on disk and, with --prune, move aside (without it, the "
                 "files of media removed at the service), with totals of files and bytes, whether --prune's guards "
                 "would hold it back and whether it fits in the free space. Reads the service and DEST, and changes "
                 "nothing in DEST nor in the store; exit status 0 once the plan is made")
      ->excludes(scheduledFlag);
  return command;
}

// The checks run in a fixed order, filters, folder, rate, settings, and the first that fails ends
// the command with its message already printed. `destination` may be null for a caller with no
// folder to check; otherwise it is replaced by its absolute path, and stays so even if a later
// check fails.
OrExitStatus<CheckedExportOptions> checkExportOptions(const ExportOptionArgs& options, std::string* destination) {
  MediaFilter filter;
  for (const std::string& path : options.includeFolders) {
    if (auto added = filter.include(path); !added) return std::unexpected(usageError(added.error().message()));
  }
  for (const std::string& path : options.excludeFolders) {
    if (auto added = filter.exclude(path); !added) return std::unexpected(usageError(added.error().message()));
  }
  if (options.only) {
    if (auto set = filter.only(*options.only); !set) return std::unexpected(usageError(set.error().message()));
  }
  if (destination != nullptr) {
    auto folder = existingFolder(*destination, true);
    // existingFolder has printed the message, so its status is passed on as it is: a bad folder
    // ends with 1, where a bad filter or rate ends with 2.
    if (!folder) return std::unexpected(folder.error());
    *destination = std::move(*folder);
  }
  // Stays empty without the flag, which leaves the limit to the environment.
  std::optional<int64_t> bytesPerSecond;
  if (options.bandwidthLimit) {
    auto rate = parseByteRate(*options.bandwidthLimit);
    if (!rate) return std::unexpected(usageError("--bwlimit " + rate.error().message()));
    bytesPerSecond = *rate;
  }
  // A flag stands in for its variable, which is then not even read.
  auto settings = settingsFromEnvironment({.transfers = options.transfers, .bandwidthLimit = bytesPerSecond});
  if (!settings) return std::unexpected(settings.error());
  return CheckedExportOptions{.filter = std::move(filter), .settings = std::move(*settings)};
}

int runExport(ExportArgs& args, CommandSignals& signals) {
  // Done before the Session is made, so a mistake in the arguments ends the command before the App
  // is started. `args.destination` is absolute from here on.
  auto checked = checkExportOptions(args.options, &args.destination);
  if (!checked) return checked.error();
  // A reference into `checked`, which is declared before the Session and so destroyed after it.
  const Settings& settings = checked->settings;
  const ExportOptionArgs& options = args.options;
  TerminalFrontEnd::Mode mode = frontEndMode(args.json);
  // A dry run takes the sign-in as stored instead of refreshing it.
  Session session(settings, mode, signals, {}, /*readOnly=*/args.dryRun);
  // During the start-up the App is not yet registered with the signals, so a signal then shows in
  // the root context. It is tested before the sign-in, as a start cut short could otherwise be
  // reported as a sign-in failure.
  if (signals.root().done())
    return stopped(args.dryRun ? "The dry run changed nothing: run it again to see the whole plan."
                               : "Run the same command to resume.");
  App& app = session.app();
  TerminalFrontEnd& frontEnd = session.frontEnd();
  Logger& logger = session.logger();

  // A scheduled export is watched by no one: its failures are told.
  bool notify = options.notify || args.scheduled;
  // For failures that come before any run: there is no record to make the notice from, so a failed
  // status is made up with the same message that is printed.
  auto notifyFailed = [&](const std::string& message) {
    if (notify) notifyDesktop(Status{.Stage = RunStage::Failed, .Error = message}, logger);
    return fail(message);
  };
  if (!app.IsLoggedIn()) return notifyFailed(kSignInFirst);
  std::string destination = outsideRootFolder(args.destination, app.GetUserEmail());
  // The account is signed in, but the refresh at start-up failed without being refused, so the
  // user is told to try later and not to sign in again.
  if (auto kept = app.sessionCheckError()) {
    // The run never starts, but a reader of the records still gets its end.
    if (mode == TerminalFrontEnd::Mode::Json) {
      frontEnd.showStatus(Status{.Stage = RunStage::Failed, .Error = kept->message()});
    }
    return notifyFailed(stillSignedIn(*kept));
  }
  if (args.dryRun) {
    // The number of transfers and the rate are not passed, since a plan transfers no files. The
    // filter is moved away here and again in the real run below; the return keeps both from
    // happening.
    return planExport(app, frontEnd, mode, destination,
                      ExportOptions{.checksum = options.checksum,
                                    .filter = std::move(checked->filter),
                                    .prune = options.prune,
                                    .maxPrune = options.maxPrune,
                                    .maxPrunePercent = options.maxPrunePercent},
                      [&] { return signals.caught(); });
  }
  // A scheduled run comes back with the timer: the export already running
  // is no failure of its. Held through the run, which shares it.
  StoreLock::Hold heldForSchedule;
  if (args.scheduled) {
    auto held = app.holdStore();
    // Just the store being in use ends the command here. After another error the run is started
    // without the hold.
    if (!held && held.error().is(ErrStoreInUse)) {
      std::string message = "scheduled export into " + destination + " skipped: " + held.error().message();
      logger.error(message);
      std::fprintf(stderr, "pixmora-export: %s\n", message.c_str());
      return kExitTryLater;
    }
    if (held) heldForSchedule = std::move(*held);
  }
  // The flag wins over the settings: with --transfers 4, 4 is passed whatever they hold. The rate
  // needs no such choice, as checkExportOptions has already put the flag's value into the
  // settings.
  app.StartDownload(destination, ExportOptions{.checksum = options.checksum,
                                               .transfers = options.transfers ? options.transfers : settings.transfers,
                                               .bytesPerSecond = settings.bandwidthLimit,
                                               .filter = std::move(checked->filter),
                                               .prune = options.prune,
                                               .maxPrune = options.maxPrune,
                                               .maxPrunePercent = options.maxPrunePercent});
  // Blocks until the run has ended; the last record is read after this, when no later one can
  // replace it.
  app.waitForRuns();
  frontEnd.finish();
  // Comes before the record and the notice, so a run the user stopped ends with 130 and sends no
  // notice, however far it got.
  if (signals.caught()) {
    return stopped("Run the same command to resume.");
  }
  auto last = frontEnd.lastRecord();
  // A finished run is passed on too, as it may have files that failed; runNotice decides whether
  // there is anything to tell.
  if (notify)
    notifyDesktop(last.value_or(Status{.Stage = RunStage::Failed, .Error = "the export ended without a result"}),
                  logger);
  // Finished does not mean that all went well: from here the status is 0, 3 or 4.
  if (last && last->Stage == RunStage::Finished) {
    // What the run did, so that a log or a pipe ends with it too; the
    // rows done in the "finished" line count files that were kept,
    // skipped or failed alike.
    auto run = lastRunWithFailures(app);
    if (mode == TerminalFrontEnd::Mode::Json) {
      if (run) printSummaryJson(run->run, run->failures);
    } else if (run) {
      std::fputs(runBreakdown(run->run, "").c_str(), stderr);
    }
    // A prune asked for and held back is no success: the files stay where
    // they are, and the run says why.
    bool heldBack = options.prune && run && !run->run.PruneHeldBack.empty();
    // Failed files come before a held-back prune: a run with both has an error text, skips this
    // branch and ends with 3, not 4.
    if (last->Error.empty() && heldBack) {
      std::fprintf(stderr, "pixmora-export: %s\n",
                   RemovedMedia::heldBackLine(run->run.RemovedFiles, run->run.PruneHeldBack).c_str());
      return kExitPruneHeldBack;
    }
    if (last->Error.empty()) return 0;
    // Some files could not be exported: the rest are, and the next run tries those again.
    std::fprintf(stderr, "pixmora-export: %s\n", last->Error.c_str());
    // If the run could not be read from the store, the line above is all that is said; the status
    // is the same.
    if (run) {
      for (const RunFailure& failure : run->failures) {
        // A failure without a path is named by its media ID. The joined string is a temporary that
        // lives until fprintf has returned, so its pointer is good for the call.
        std::fprintf(stderr, "  %s: %s\n",
                     failure.Path.empty() ? ("media " + failure.MediaID).c_str() : failure.Path.c_str(),
                     failure.Reason.c_str());
      }
    }
    return kExitSomeFilesFailed;
  }
  // A run that failed before it could look for removed files says so
  // when moving them was asked for.
  std::optional<RunSummary> failed;
  if (auto found = lastRunOf(app.store()); options.prune && found && *found && !(*found)->PruneHeldBack.empty()) {
    failed = **found;
  }
  if (mode == TerminalFrontEnd::Mode::Json) {
    // The summary goes out before the error message, with an empty list of failures, so a script
    // still gets the reason the prune was held back.
    if (failed) printSummaryJson(*failed, {});
    return fail(last ? last->Error : "the export ended without a result");
  }
  if (failed) {
    std::fprintf(stderr, "pixmora-export: %s\n",
                 RemovedMedia::heldBackLine(failed->RemovedFiles, failed->PruneHeldBack).c_str());
  }
  // The same status as kExitFailed. Outside JSON mode the run's own error is not printed at this
  // point.
  return 1;
}

}  // namespace pixmora::cli
