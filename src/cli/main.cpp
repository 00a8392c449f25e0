// pixmora-export: the export from a terminal, for machines without a
// display. The same engine, store, log and settings as the window.
//
// main reads the command line and hands it to the command it names; each
// command is in a file of its own (cli/*_command.h).
#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_support.h"
#include "cli/export_command.h"
#include "cli/login_command.h"
#include "cli/logout_command.h"
#include "cli/schedule_command.h"
#include "cli/status_command.h"
#include "cli/verify_command.h"
#include "common/version.h"

namespace {

using namespace pixmora;

// What CLI11 would call a missing subcommand when the user typed a wrong
// one, or an option the program does not have before any command: the word
// itself, so that a slip is seen at once. Nothing when the words before the
// command are all known, or when help or the version is asked for.
std::optional<std::string> unknownLeadingWord(const CLI::App& cli, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--") return std::nullopt;
    if (word.starts_with("-")) {
      if (word == "-h" || word == "--help" || word == "--version") return std::nullopt;
      return "unknown option '" + std::string(word) + "'";
    }
    for (const CLI::App* command : cli.get_subcommands({})) {
      if (command->get_name() == word) return std::nullopt;
    }
    return "unknown command '" + std::string(word) + "'";
  }
  return "a command is required: login, status, export, verify, schedule or logout";
}

// The messages CLI11 gives, reworded where they would not name the word.
std::string usageMessage(const CLI::ParseError& error) {
  std::string text = error.what();
  for (std::string_view prefix :
       {"The following argument was not expected: ", "The following arguments were not expected: "}) {
    if (text.starts_with(prefix)) return "unknown option or argument '" + text.substr(prefix.size()) + "'";
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // From the first moment: a Ctrl-C during start-up (a refresh that hangs)
  // must end the program too.
  cli::CommandSignals signals;

  CLI::App cli{"Copies every photo and video of your Pixmora account into a folder.", "pixmora-export"};
  cli.set_version_flag("--version", version::line("pixmora-export"));
  cli.require_subcommand(1);
  cli::LoginArgs loginArgs;
  auto* login = cli::addLoginCommand(cli, loginArgs);
  cli::LogoutArgs logoutArgs;
  auto* logout = cli::addLogoutCommand(cli, logoutArgs);
  cli::StatusArgs statusArgs;
  auto* status = cli::addStatusCommand(cli, statusArgs);
  cli::ExportArgs exportArgs;
  auto* exportCommand = cli::addExportCommand(cli, exportArgs);
  cli::VerifyArgs verifyArgs;
  auto* verifyCommand = cli::addVerifyCommand(cli, verifyArgs);
  cli::ScheduleCommandArgs scheduleArgs;
  auto* scheduleCommand = cli::addScheduleCommand(cli, scheduleArgs);
  cli.footer(cli::kExitStatuses);
  if (auto unknown = unknownLeadingWord(cli, argc, argv)) return cli::usageError(*unknown);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::Success& done) {  // --help, --version
    return cli.exit(done);
  } catch (const CLI::ParseError& error) {
    return cli::usageError(usageMessage(error));
  }

  if (login->parsed()) return cli::runLogin(loginArgs, signals);
  if (logout->parsed()) return cli::runLogout(logoutArgs, signals);
  if (status->parsed()) return cli::runStatus(statusArgs, signals);
  if (exportCommand->parsed()) return cli::runExport(exportArgs, signals);
  if (verifyCommand->parsed()) return cli::runVerify(verifyArgs, signals);
  if (scheduleCommand->parsed()) return cli::runScheduleCommand(scheduleArgs);
  return cli::kExitUsage;  // require_subcommand(1): not reached
}
