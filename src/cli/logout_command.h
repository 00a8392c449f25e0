// The terminal's `logout` command: the browser sign-out, which also empties
// the export queue; without a browser (--no-browser, or no display), the
// sign-out on this machine alone, saying where the service's ends.
//
// main adds the command and runs it, on the main thread.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/command_support.h"

namespace pixmora::cli {

struct LogoutArgs {
  bool noBrowser = false;
};

// Adds the logout command and its --no-browser.
CLI::App* addLogoutCommand(CLI::App& cli, LogoutArgs& args);

// Signs out; the program's exit status: 1 when nobody was signed in.
int runLogout(const LogoutArgs& args, CommandSignals& signals);

}  // namespace pixmora::cli
