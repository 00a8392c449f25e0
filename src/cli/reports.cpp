/*
 * Turns the records of runs, verifications and dry runs into text for people and JSON for
 * programs. Each finding or planned file has a line form and a JSON form, and so do the totals
 * that sum them up. The functions only read the records they are given and return the result,
 * leaving the printing to the caller. Optional facts are mostly added only when their count or
 * text is not empty, so a plain result stays short. The counts, sizes and nouns come from the
 * shared formatters, which keeps the wording alike across reports.
 */
#include "cli/reports.h"

#include <cstdio>

#include "cli/progress.h"
#include "download/sync/media_filter.h"
#include "download/report/run_report.h"

namespace pixmora::cli {

// Gives the time in the machine's own time zone, to the minute, such as 5 Mar 2024 09:07. The
// month names are fixed here, so the locale does not change them.
std::string formatWhen(int64_t millisSinceEpoch) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t seconds = static_cast<std::time_t>(millisSinceEpoch / 1000);
  std::tm local{};
  // A time that cannot be turned into a calendar date gives a question mark rather than failing
  // the whole report.
  if (localtime_r(&seconds, &local) == nullptr) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%d %s %d %02d:%02d", local.tm_mday, kMonths[local.tm_mon % 12],
                local.tm_year + 1900, local.tm_hour, local.tm_min);
  return text;
}

// One line for each fact, every line starting with `indent` and ending in a newline, so a caller
// can append the result as it is. The first two lines are there even when their counts are zero.
std::string runBreakdown(const RunSummary& run, std::string_view indent) {
  std::string in(indent);
  std::string text = in + "Downloaded now: " + formatFiles(run.ExportedFiles) + ", " + formatBytes(run.ExportedBytes) +
                     "\n" + in + "Already on disk: " + formatFiles(run.PresentFiles) + ", " +
                     formatBytes(run.PresentBytes) + "\n";
  // Files found at the path they had before their folder or name changed at
  // the service, moved rather than downloaded again.
  if (run.MovedFiles > 0) {
    text += in + "Moved on disk: " + formatFiles(run.MovedFiles) + ", " + formatBytes(run.MovedBytes) + "\n";
  }
  if (run.NotFoundFiles > 0) text += in + "No longer at the service: " + formatFiles(run.NotFoundFiles) + "\n";
  if (run.FailedFiles > 0) text += in + "Could not be downloaded: " + formatFiles(run.FailedFiles) + "\n";
  if (!run.Filters.empty()) {
    // The record keeps the filters as JSON. When that cannot be read back, the error's message
    // takes the description's place and the count is still told.
    auto filter = MediaFilter::fromJson(run.Filters);
    text += in + "Left out by the filters (" + (filter ? filter->describe() : filter.error().message()) +
            "): " + formatFiles(run.FilteredFiles) + "\n";
  }
  if (run.RemovedFiles > 0) {
    text += in + "Removed at the service: " + formatFiles(run.RemovedFiles);
    // The ending depends on how many removed files were moved: of 5 removed, 5 moved gives "moved
    // aside" and 2 moved gives "2 moved aside". With none moved it says "kept", unless the move
    // was held back; then the reason follows on a line of its own below.
    if (run.PrunedFiles == run.RemovedFiles) {
      text += ", moved aside";
    } else if (run.PrunedFiles > 0) {
      text += ", " + formatCount(run.PrunedFiles) + " moved aside";
    } else if (run.PruneHeldBack.empty()) {
      text += ", kept";
    }
    text += "\n";
  }
  if (!run.RemovalsUnjudged.empty()) text += in + "Removed at the service: not judged: " + run.RemovalsUnjudged + "\n";
  if (run.PrunedFiles > 0) text += in + "Moved into: " + run.PrunedInto + "\n";
  if (!run.PruneHeldBack.empty()) text += in + "Not moved: " + run.PruneHeldBack + "\n";
  if (!run.RootFolder.empty()) text += in + "Files are in: " + run.RootFolder + "\n";
  return text;
}

// Puts the outcome, the counts and the verification on one line, then the breakdown, then the
// failures given in `failures`. An interrupted run gets its own wording, because its outcome was
// never recorded as an end.
std::string lastRunText(const RunSummary& run, const std::vector<RunFailure>& failures) {
  std::string line = "Last export: " + formatWhen(run.StartedAt) + ", ";
  // Every file the run settled, whatever came of it. With 3 downloaded, 5 present, 1 moved, 1 not
  // found and 2 failed, a stopped run that listed 345 reads "12 of 345 files".
  int64_t done = run.ExportedFiles + run.PresentFiles + run.MovedFiles + run.NotFoundFiles + run.FailedFiles;
  bool interrupted = run.Outcome == kInterrupted;
  if (interrupted) {
    // Its program died: what its last update counted is on disk.
    line += "ended unexpectedly";
    if (run.ListedFiles > 0) {
      line += " with " + formatCount(run.ExportedFiles + run.PresentFiles + run.MovedFiles) + " of " +
              formatFiles(run.ListedFiles) + " on disk";
    }
  } else {
    line += run.Outcome;
    if (!run.Error.empty()) line += ": " + run.Error;
  }

  // A run that ended before listing anything has no figures worth telling, so they are left out; a
  // finished run shows them even when it listed 0 files.
  bool counted = run.Outcome == "finished" || run.ListedFiles > 0;
  if (counted && !interrupted) {
    line += ", ";
    if (run.Outcome != "finished") line += formatCount(done) + " of ";
    line += formatFiles(run.ListedFiles);
  }
  // Only files that are on disk can have been verified, so those not found or failed are not in
  // this sum, unlike in `done`.
  int64_t kept = run.ExportedFiles + run.PresentFiles + run.MovedFiles;
  if (kept > 0) {
    // "All verified" needs both tests: every file on disk was verified and none lacked a sum.
    // Otherwise the two counts are given apart.
    if (run.UnverifiableFiles == 0 && run.VerifiedFiles == kept) {
      line += ", all verified";
    } else {
      line += ", " + formatCount(run.VerifiedFiles) + " verified, " + formatCount(run.UnverifiableFiles) +
              " without an MD5 sum from the service";
    }
  }
  std::string text = line + "\n";
  if (counted) text += runBreakdown(run, "  ");
  for (const RunFailure& failure : failures) {
    text += "  failed: " + failure.Path + ": " + failure.Reason + "\n";
  }
  // `failures` may hold fewer entries than the run counted: with 25 failed and 20 given, the text
  // ends in "and 5 more". With an empty list nothing is added, as "more" would follow no names.
  int64_t unlisted = run.FailedFiles - static_cast<int64_t>(failures.size());
  if (!failures.empty() && unlisted > 0) text += "  and " + formatCount(unlisted) + " more\n";
  return text;
}

std::string verifyProgressLine(const VerifyProgress& progress, std::optional<double> bytesPerSecond) {
  std::string line = "verifying  " + formatCount(progress.files) + "/" + formatFiles(progress.totalFiles) + "  " +
                     formatBytes(progress.bytes) + "/" + formatBytes(progress.totalBytes);
  // An unknown speed and a speed of zero are treated alike: the line simply ends after the sizes.
  if (bytesPerSecond && *bytesPerSecond > 0) {
    line += "  " + formatBytes(static_cast<int64_t>(*bytesPerSecond)) + "/s";
  }
  return line;
}

// The line for one finding, or nothing for a verified file, so that only files with something to
// tell take up a line. After the kind and path come the details that explain that kind.
std::optional<std::string> findingLine(const VerifyFinding& finding) {
  using Kind = VerifyFinding::Kind;
  std::string head = std::string(VerifyFinding::name(finding.kind)) + ": " + finding.path;
  switch (finding.kind) {
    case Kind::Verified:
      return std::nullopt;
    case Kind::Unverifiable:
      return head + " (no MD5 sum from the service)";
    case Kind::Missing:
      return head;
    case Kind::WrongSize:
      // Sizes are given as exact byte counts here, because two sizes that differ by a few bytes
      // could look the same once rounded to three digits.
      return head + " (" + formatCount(finding.actualSize) + " bytes, expected " + formatCount(finding.expectedSize) +
             ")";
    case Kind::WrongMD5:
      return head + " (" + finding.actualMD5 + " != " + finding.expectedMD5 + ")";
    case Kind::Unreadable:
      return head + " (" + finding.error + ")";
    case Kind::Leftover:
    case Kind::Partial:
      return head + " (" + formatCount(finding.actualSize) + " bytes, no media accounts for it)";
    case Kind::RemovedAtService:
      return head + " (" + formatCount(finding.actualSize) + " bytes, kept; export --prune moves it aside)";
    case Kind::NoLongerAtService:
      // The earlier copy's size is told only when there is one on disk; both sizes are then shown,
      // as the copy may differ from what the service lists.
      if (!finding.onDisk) return head + " (the service answered 404; nothing on disk)";
      return head + " (the service answered 404; the earlier copy of " + formatCount(finding.actualSize) +
             " bytes is kept, the service lists " + formatCount(finding.expectedSize) + ")";
  }
  return head;
}

// The same finding for a program to read. Unlike findingLine it gives an object for a verified
// file too, and the keys keep the order in which they are added.
nlohmann::ordered_json findingJson(const VerifyFinding& finding) {
  using Kind = VerifyFinding::Kind;
  nlohmann::ordered_json json = {{"kind", VerifyFinding::name(finding.kind)}};
  bool leftover = finding.kind == Kind::Leftover || finding.kind == Kind::Partial;
  bool removed = finding.kind == Kind::RemovedAtService;
  // Leftover and partial files belong to no media, so there is no id to give, nor an expected size
  // or sum further down.
  if (!leftover) json["id"] = finding.mediaID;
  json["path"] = finding.path;
  if (!leftover && !removed) {
    json["size"] = finding.expectedSize;
    json["md5"] = finding.expectedMD5;
  }
  switch (finding.kind) {
    case Kind::WrongSize:
    case Kind::Leftover:
    case Kind::Partial:
      json["actualSize"] = finding.actualSize;
      break;
    case Kind::RemovedAtService:
      // For a removed file "size" is the size found on disk, as no expected one was written above;
      // the other kinds put the found size under "actualSize".
      json["size"] = finding.actualSize;
      break;
    case Kind::WrongMD5:
      json["actualMD5"] = finding.actualMD5;
      break;
    case Kind::Unreadable:
      json["error"] = finding.error;
      break;
    case Kind::NoLongerAtService:
      if (finding.onDisk) json["actualSize"] = finding.actualSize;
      break;
    default:
      break;
  }
  return json;
}

// Sums up a verification: the counts first, then a line for each thing that limits what they mean,
// then the reading speed and the verdict. `seconds` is the time the reading took and may be zero.
std::string verifySummaryText(const VerifyTotals& totals, double seconds) {
  std::string text = formatFiles(totals.files) + ": " + formatCount(totals.verified) + " verified, " +
                     formatCount(totals.unverifiable) + " unverifiable, " + formatCount(totals.missing) + " missing, " +
                     formatCount(totals.wrongSize) + " wrong size, " + formatCount(totals.wrongMD5) + " wrong MD5";
  if (totals.unreadable > 0) text += ", " + formatCount(totals.unreadable) + " unreadable";
  if (totals.noLongerAtService > 0) {
    text += ", " + formatCount(totals.noLongerAtService) + " no longer at the service";
  }
  text += "; " + countOf(totals.leftovers, "leftover file", "leftover files") + " (" + formatCount(totals.partials) +
          " partial)";
  if (totals.removedAtService > 0) text += ", " + formatFiles(totals.removedAtService) + " removed at the service";
  text += "\n";
  if (!totals.filters.empty()) {
    text += "left out by the last export's filters (" + totals.filters + "): " + formatFiles(totals.filteredOut) + "\n";
  }
  // Files left out by the filters were listed too, so they are added back before the comparison:
  // 90 checked and 10 filtered out make 100 listed.
  if (totals.unlisted() > 0) {
    text += "the service counts " + formatCount(totals.serviceCount) + " media but the last listing holds only " +
            formatCount(totals.files + totals.filteredOut) + ": export again to list them\n";
  }
  if (!totals.exportRecorded) text += "no export into this folder is recorded: compared with the whole account\n";
  if (totals.checkedNothing()) {
    text += "no file was checked, while the service counts " + formatCount(totals.serviceCount) + " media\n";
  }
  if (!totals.listingSettled) {
    text += "the account changed while the last export listed it: export again before calling the export complete\n";
  }
  char speed[128];
  // The test keeps a run with no measured time from dividing by zero; its speed is shown as 0 B/s.
  double rate = seconds > 0 ? static_cast<double>(totals.readBytes) / seconds : 0;
  std::snprintf(speed, sizeof speed, "read %s in %.1f s (%s/s)\n", formatBytes(totals.readBytes).c_str(), seconds,
                formatBytes(static_cast<int64_t>(rate)).c_str());
  text += speed;
  // The verdict comes from ok() alone, the same call that sets "complete" in the JSON summary, so
  // the two forms agree.
  text += totals.ok() ? "The export is complete.\n" : "The export is NOT complete.\n";
  return text;
}

// The totals for a program to read. The "kind" of "summary" tells this object from those of the
// single findings, and the sizes stay plain byte counts.
nlohmann::ordered_json verifySummaryJson(const VerifyTotals& totals, double seconds) {
  nlohmann::ordered_json json = {{"kind", "summary"},
                                 {"files", totals.files},
                                 {"bytes", totals.bytes},
                                 {"verified", totals.verified},
                                 {"unverifiable", totals.unverifiable},
                                 {"missing", totals.missing},
                                 {"wrongSize", totals.wrongSize},
                                 {"wrongMD5", totals.wrongMD5},
                                 {"unreadable", totals.unreadable},
                                 {"leftovers", totals.leftovers},
                                 {"partials", totals.partials},
                                 {"readBytes", totals.readBytes},
                                 {"seconds", seconds},
                                 {"complete", totals.ok()}};
  // Told only when there is something to tell, so that the line of a
  // complete export stays as it always was.
  if (totals.noLongerAtService > 0) json["noLongerAtService"] = totals.noLongerAtService;
  if (totals.removedAtService > 0) json["removedAtService"] = totals.removedAtService;
  // Goes by the same test as the line about the last listing in verifySummaryText, so the key is
  // there when that line is.
  if (totals.unlisted() > 0) json["serviceCount"] = totals.serviceCount;
  if (!totals.listingSettled) json["listingSettled"] = false;
  if (!totals.exportRecorded) json["exportRecorded"] = false;
  if (!totals.filters.empty()) {
    json["filters"] = totals.filters;
    json["filteredOut"] = totals.filteredOut;
  }
  return json;
}

// One line for a planned file, starting with what would happen to it. A move reads from the old
// path to the new one, and a prune from the path to the place it would go into.
std::string planLine(const PlannedFile& file) {
  using Action = PlannedFile::Action;
  std::string size = formatBytes(file.size);
  switch (file.action) {
    case Action::Download:
      return "download: " + file.path + " (" + size + ")";
    case Action::Move:
      return "move: " + file.from + " -> " + file.path + " (" + size + ")";
    case Action::Prune:
      return "prune: " + file.path + " (" + size + ") -> " + file.into;
    case Action::Removed:
      return "removed at the service: " + file.path + " (" + size + ", kept)";
    case Action::Fail:
      // A file that could not be placed has no path to show, so the media's id names it.
      return "fail: media " + file.mediaID + " (" + file.reason + ")";
  }
  return "";
}

nlohmann::ordered_json planJson(const PlannedFile& file) {
  using Action = PlannedFile::Action;
  nlohmann::ordered_json json = {{"kind", "plan"}, {"action", PlannedFile::name(file.action)}, {"id", file.mediaID}};
  // Ends early, so an entry for a failure holds its reason but no path or size.
  if (file.action == Action::Fail) {
    json["reason"] = file.reason;
    return json;
  }
  json["path"] = file.path;
  json["size"] = file.size;
  if (file.action == Action::Move) json["from"] = file.from;
  if (file.action == Action::Prune) json["into"] = file.into;
  return json;
}

// Sums up a dry run for people, worded as what would happen. The three main counts are there even
// at zero; the lines on failures, filters and removed files come only when they have something to
// tell.
std::string planSummaryText(const ExportPlan& plan) {
  auto counted = [](const PlanCount& count) { return formatFiles(count.files) + ", " + formatBytes(count.bytes); };
  std::string text = "Dry run: nothing was downloaded, moved or changed.\n";
  text += "  To download: " + counted(plan.downloads) + "\n";
  text += "  To move on disk: " + counted(plan.moves) + "\n";
  text += "  Already on disk: " + counted(plan.present) + "\n";
  if (plan.failed.files > 0) text += "  Could not be placed: " + formatFiles(plan.failed.files) + "\n";
  if (!plan.filters.empty()) {
    text += "  Left out by the filters (" + plan.filters + "): " + formatFiles(plan.filteredFiles) + "\n";
  }
  if (plan.removed.files > 0) {
    text += "  Removed at the service: " + counted(plan.removed);
    // The order of the tests matters: files that would be moved come first, then the reason for
    // holding them back, and only when neither applies is the user pointed to --prune.
    if (plan.pruned.files > 0) {
      text += ", would be moved into " + plan.prunedInto;
    } else if (!plan.pruneHeldBack.empty()) {
      text += ", would not be moved: " + plan.pruneHeldBack;
    } else {
      text += ", kept (export --prune moves them aside)";
    }
    text += "\n";
  }
  // An unknown amount of free space has to be ruled out first, since the next branch reads the
  // value behind freeBytes. The need is still told, so the user can compare it by hand.
  if (!plan.freeBytes) {
    text += "  Free space: needs " + formatBytes(plan.neededBytes) + " (the free space on " + plan.mountPoint +
            " cannot be told)\n";
  } else if (plan.fits()) {
    text += "  Free space: enough, needs " + formatBytes(plan.neededBytes) + ", " + formatBytes(*plan.freeBytes) +
            " free on " + plan.mountPoint + "\n";
  } else {
    text += "  Free space: " + plan.spaceShortfall() + "\n";
  }
  text += "  Files are in: " + plan.rootFolder + "\n";
  return text;
}

// The dry run's totals for a program to read, with "kind" telling them from the single "plan"
// entries. Apart from the filters, the keys are there even when their value is zero or empty, so a
// reader can count on them.
nlohmann::ordered_json planSummaryJson(const ExportPlan& plan) {
  nlohmann::ordered_json json = {{"kind", "plan totals"},
                                 {"destination", plan.destination},
                                 {"rootFolder", plan.rootFolder},
                                 {"listedFiles", plan.listed.files},
                                 {"listedBytes", plan.listed.bytes},
                                 {"downloadFiles", plan.downloads.files},
                                 {"downloadBytes", plan.downloads.bytes},
                                 {"moveFiles", plan.moves.files},
                                 {"moveBytes", plan.moves.bytes},
                                 {"presentFiles", plan.present.files},
                                 {"presentBytes", plan.present.bytes},
                                 {"failedFiles", plan.failed.files},
                                 {"removedFiles", plan.removed.files},
                                 {"removedBytes", plan.removed.bytes},
                                 {"prune", plan.prune},
                                 {"pruneFiles", plan.pruned.files},
                                 {"pruneBytes", plan.pruned.bytes},
                                 {"prunedInto", plan.prunedInto},
                                 {"pruneHeldBack", plan.pruneHeldBack},
                                 {"neededBytes", plan.neededBytes},
                                 {"freeBytes", plan.freeBytes ? nlohmann::ordered_json(*plan.freeBytes) : nullptr},
                                 {"mountPoint", plan.mountPoint},
                                 {"fits", plan.fits()}};
  // Both keys come together or not at all: a missing "filters" means that no filter was set, not
  // that filters left out 0 files.
  if (!plan.filters.empty()) {
    json["filters"] = plan.filters;
    json["filteredFiles"] = plan.filteredFiles;
  }
  return json;
}

}  // namespace pixmora::cli
