// The terminal's `schedule` command: exports that run by themselves.
//
// Turns what the command line asked for into Scheduler calls and words on
// the terminal: the schedule made and its next run, the list, the removal,
// or, without a systemd user instance, a crontab line to use instead.
// main adds the command's options and runs it, on the main thread; the
// Settings outlive the call.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/export_command.h"
#include "common/settings.h"

namespace pixmora::cli {

struct ScheduleArguments {
  std::string destination;  // absolute once runScheduleCommand has read it; empty for --list
  bool list = false;
  bool remove = false;
  bool daily = false;
  bool weekly = false;
  std::optional<int> everyHours;
  // The export's options given, as the scheduled export will be given them.
  std::vector<std::string> exportOptions;
  // Where the lingering of the user's instance is recorded, for the advice
  // to keep timers running without a login session.
  std::string lingerDirectory = "/var/lib/systemd/linger";
};

// Does what `arguments` ask; the program's exit status. `exportProgram` is
// the absolute path of pixmora-export.
int runSchedule(const ScheduleArguments& arguments, const Settings& settings, const std::string& exportProgram,
                std::FILE* out = stdout, std::FILE* err = stderr);

// What the command line gives schedule: its own options, DEST as typed
// (in schedule.destination), and the export's options, which it checks as
// the export does and hands on as they were typed.
struct ScheduleCommandArgs {
  ScheduleArguments schedule;
  ExportOptionArgs exportOptions;
  std::vector<const CLI::Option*> exportOptionsAdded;  // set by addScheduleCommand
};

// Adds the schedule command, its options bound to `args`.
CLI::App* addScheduleCommand(CLI::App& cli, ScheduleCommandArgs& args);

// Checks what the command line gave, then runSchedule; the program's exit
// status.
int runScheduleCommand(ScheduleCommandArgs& args);

}  // namespace pixmora::cli
