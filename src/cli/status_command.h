// The terminal's `status` command: the account signed in, the storage it
// uses, its files and the last export, as lines for a person or, with
// --json, as one object for a monitoring script.
//
// main adds the command's options and runs it, on the main thread.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/command_support.h"

namespace pixmora::cli {

struct StatusArgs {
  bool json = false;
};

// Adds the status command, its options bound to `args`.
CLI::App* addStatusCommand(CLI::App& cli, StatusArgs& args);

// Shows the status; the program's exit status: 1 when not signed in.
int runStatus(const StatusArgs& args, CommandSignals& signals);

}  // namespace pixmora::cli
