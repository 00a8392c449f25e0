// The terminal's `login` command: the browser sign-in, or with --no-browser
// (and on a machine without a display) the sign-in on another device, whose
// browser's last address the user pastes here.
//
// main adds the command's options and runs it, on the main thread.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/command_support.h"

namespace pixmora::cli {

struct LoginArgs {
  bool noBrowser = false;
};

// Adds the login command, its options bound to `args`.
CLI::App* addLoginCommand(CLI::App& cli, LoginArgs& args);

// Signs in; the program's exit status.
int runLogin(const LoginArgs& args, CommandSignals& signals);

}  // namespace pixmora::cli
