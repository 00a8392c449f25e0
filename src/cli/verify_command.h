// The terminal's `verify` command: checks the export in DEST against the
// last listing, every file's size and MD5 sum, and reports what is missing,
// wrong or not accounted for.
//
// main adds the command's options and runs it, on the main thread.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "cli/command_support.h"

namespace pixmora::cli {

struct VerifyArgs {
  std::string destination;
  bool json = false;
};

// Adds the verify command, its options bound to `args`.
CLI::App* addVerifyCommand(CLI::App& cli, VerifyArgs& args);

// Runs the check; the program's exit status: 0 only when the export is
// complete.
int runVerify(const VerifyArgs& args, CommandSignals& signals);

}  // namespace pixmora::cli
