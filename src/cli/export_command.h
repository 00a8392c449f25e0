// The terminal's `export` command: copies the account into DEST, or with
// --dry-run lists what that would do and changes nothing.
//
// main adds the command's options and runs it, on the main thread. The
// export's options (transfers, filters, pruning and the rest) are schedule's
// too: addExportOptions adds them to either command, and
// checkExportOptions reads them the same way for both.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_support.h"
#include "common/settings.h"
#include "download/sync/media_filter.h"
#include "download/sync/removed_media.h"

namespace pixmora::cli {

// The export's options as the command line gives them.
struct ExportOptionArgs {
  std::optional<int> transfers;
  bool checksum = false;
  bool notify = false;
  std::optional<std::string> bandwidthLimit;  // --bwlimit, as typed
  std::vector<std::string> includeFolders;
  std::vector<std::string> excludeFolders;
  std::optional<std::string> only;
  bool prune = false;
  int64_t maxPrune = PruneGuards::kDefaultMaxPrune;
  int64_t maxPrunePercent = PruneGuards::kMostPercent;
};

struct ExportArgs {
  std::string destination;
  bool json = false;
  ExportOptionArgs options;
  bool scheduled = false;
  bool dryRun = false;
};

// Adds the export's options to `command` (export, or schedule, which gives
// them to the export it runs); the options added, in their order.
std::vector<const CLI::Option*> addExportOptions(CLI::App& command, ExportOptionArgs& options);

// Adds the export command, its options bound to `args`.
CLI::App* addExportCommand(CLI::App& cli, ExportArgs& args);

// The export's options read: the folder filters, then `destination` when
// given (it must be a folder the program may write in, and is made
// absolute), then the rate, then the settings they stand in for. That order
// decides which message a command line with several faults gets.
struct CheckedExportOptions {
  MediaFilter filter;
  Settings settings;
};
OrExitStatus<CheckedExportOptions> checkExportOptions(const ExportOptionArgs& options, std::string* destination);

// Runs the export (or its dry run); the program's exit status.
int runExport(ExportArgs& args, CommandSignals& signals);

}  // namespace pixmora::cli
