// The terminal's `logout` command: the browser sign-out, which also empties
// the export queue.
//
// main adds the command and runs it, on the main thread.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/command_support.h"

namespace pixmora::cli {

// Adds the logout command; it takes no options.
CLI::App* addLogoutCommand(CLI::App& cli);

// Signs out; the program's exit status: 1 when nobody was signed in.
int runLogout(CommandSignals& signals);

}  // namespace pixmora::cli
