/*
 * Checks an export on disk against the last listing and prints what it finds. runVerify settles
 * the folder, the settings and the sign-in in that order, a failure of one ending the command,
 * then verify lends the Verifier two callbacks: findings go to standard output, progress to
 * standard error. The callbacks share the state of the progress line, which is cleared once the
 * run returns.
 */
#include "cli/verify_command.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "app/app.h"
#include "cli/reports.h"
#include "download/transfer/transfer_rate.h"
#include "download/verifier.h"

namespace pixmora::cli {
namespace {

// The findings on standard output (lines, or JSON lines), a live progress
// line on standard error when that is a terminal.
int verify(App& app, const Context& ctx, const std::string& destination, bool json,
           const std::function<bool()>& interrupted) {
  bool live = ::isatty(STDERR_FILENO) != 0;
  bool lineOpen = false;
  TransferRate speed;
  auto lastDrawn = std::chrono::steady_clock::time_point{};
  // Both streams may end on the same terminal, so an open progress line is erased before a finding
  // is written as text. With none open nothing is sent, which keeps escape codes out of a
  // redirected standard error.
  auto clearLine = [&] {
    if (lineOpen) std::fputs("\r\x1b[K", stderr);
    lineOpen = false;
  };
  Verifier::Callbacks callbacks;
  callbacks.finding = [&](const VerifyFinding& finding) {
    if (json) {
      std::fputs((findingJson(finding).dump() + "\n").c_str(), stdout);
      return;
    }
    if (auto line = findingLine(finding)) {
      clearLine();
      std::fputs((*line + "\n").c_str(), stdout);
      // Standard output is buffered apart from standard error; flushing puts the finding on screen
      // before the next progress line is drawn.
      std::fflush(stdout);
    }
  };
  callbacks.progress = [&](const VerifyProgress& progress) {
    if (!live) return;
    auto now = std::chrono::steady_clock::now();
    // Fed before the 100 ms limit below, so that the speed also takes in reports that are not
    // drawn.
    speed.add(now, progress.bytes);
    if (now - lastDrawn < std::chrono::milliseconds(100)) return;
    lastDrawn = now;
    std::fputs(("\r" + verifyProgressLine(progress, speed.bytesPerSecond()) + "\x1b[K").c_str(), stderr);
    std::fflush(stderr);
    lineOpen = true;
  };
  Verifier verifier(app.store(), app.directories(), app.api());
  auto started = std::chrono::steady_clock::now();
  auto totals = verifier.run(ctx, destination, callbacks);
  clearLine();
  // Asked before the totals are looked at, as an interrupted run may come back as an error or with
  // partial totals, and neither should be reported as the state of the export.
  if (interrupted()) return stopped("Nothing was changed: run verify again to check the export.");
  if (!totals) return fail(Error::wrap("could not verify " + destination, totals.error()).message());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (json) {
    std::fputs((verifySummaryJson(*totals, seconds).dump() + "\n").c_str(), stdout);
  } else {
    std::fputs(verifySummaryText(*totals, seconds).c_str(), stdout);
  }
  return totals->ok() ? 0 : 1;
}

}  // namespace

CLI::App* addVerifyCommand(CLI::App& cli, VerifyArgs& args) {
  auto* command =
      cli.add_subcommand("verify",
                         "Check the export in DEST against the last listing: every file's size and MD5 sum, and "
                         "files that no media accounts for; the media the last export's filters left out are not "
                         "looked for. Needs the sign-in: folder names, and the number of "
                         "media the service counts, come from the service. Exit status 0 only when the last "
                         "listing holds every media the service counts and each is on disk and verified (or has "
                         "no MD5 sum to check)");
  command->add_option("DEST", args.destination, "The folder the export was made into")->required();
  command->add_flag("--json", args.json, "Print every finding, then the totals, as JSON lines");
  return command;
}

int runVerify(const VerifyArgs& args, CommandSignals& signals) {
  auto folder = existingFolder(args.destination, false);
  if (!folder) return folder.error();
  auto settings = settingsFromEnvironment();
  if (!settings) return settings.error();
  Session session(*settings, frontEndMode(args.json), signals, {}, /*readOnly=*/true);
  // A signal can arrive while the session is being opened; stopping here keeps that from being
  // reported as a missing sign-in.
  if (signals.root().done()) return stopped("Nothing was changed: run verify again to check the export.");
  App& app = session.app();
  if (!app.IsLoggedIn()) return fail(kSignInFirst);
  std::string destination = outsideRootFolder(*folder, app.GetUserEmail());
  return verify(app, signals.root(), destination, args.json, [&] { return signals.caught(); });
}

}  // namespace pixmora::cli
