/*
 * Makes, lists and removes scheduled exports from the command line. addScheduleCommand binds the
 * options to one ScheduleCommandArgs, which must outlive the parsing; runScheduleCommand then puts
 * DEST and the export's options into final form and hands them to runSchedule. That refuses
 * contradictory requests before it builds a Scheduler, then lists, removes or adds. Results go to
 * `out`, refusals and failures to `err`, and the returned int is the program's exit status.
 */
#include "cli/schedule_command.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "app/schedule.h"
#include "cli/command_support.h"

namespace pixmora::cli {
namespace {

void print(std::FILE* stream, const std::string& text) { std::fputs(text.c_str(), stream); }

// A command line schedule does not take, and where its help is.
int usage(std::FILE* err, const std::string& message) { return usageError(message, err, "pixmora-export schedule"); }

// Empty when the user's instance lingers, or when the user has no name.
std::string lingerAdvice(const std::string& directory) {
  const passwd* user = ::getpwuid(::getuid());
  if (user == nullptr) return "";
  // systemd makes the folder with the first user who lingers.
  std::error_code error;
  // The error_code overload does not throw: a folder that cannot be read counts as no lingering,
  // so the advice is printed rather than the command failing after the timer is made.
  if (std::filesystem::exists(std::filesystem::path(directory) / user->pw_name, error)) return "";
  return std::string(
             "The timer runs only while you are logged in. To run it without a login session (on a server), "
             "run: loginctl enable-linger ") +
         user->pw_name + "\n";
}

std::string nextRunText(const std::string& nextRun) {
  return nextRun.empty() ? "next run not known (the timer is not active)" : "next run " + nextRun;
}

}  // namespace

int runSchedule(const ScheduleArguments& arguments, const Settings& settings, const std::string& exportProgram,
                std::FILE* out, std::FILE* err) {
  // Counts which interval options were given, not their values: `--every 0` still counts as one,
  // and `--daily --every 6` makes two, which the last branch below refuses.
  int intervals = (arguments.daily ? 1 : 0) + (arguments.weekly ? 1 : 0) + (arguments.everyHours ? 1 : 0);
  // The order of these branches picks the message: --list comes first because it alone needs no
  // DEST, and a missing DEST is tested before --remove, so a bare --remove is told that DEST is
  // missing.
  if (arguments.list) {
    if (!arguments.destination.empty() || arguments.remove || intervals > 0 || !arguments.exportOptions.empty()) {
      return usage(err, "--list takes nothing else");
    }
  } else if (arguments.destination.empty()) {
    return usage(err, "schedule needs DEST and one of --daily, --weekly or --every HOURS (or --list)");
  } else if (arguments.remove) {
    if (intervals > 0 || !arguments.exportOptions.empty()) return usage(err, "--remove takes only DEST");
  } else if (intervals != 1) {
    return usage(err, "schedule needs one of --daily, --weekly or --every HOURS");
  }

  Scheduler scheduler(settings, exportProgram);
  if (arguments.list) {
    auto found = scheduler.list();
    if (!found) return fail(Error::wrap("could not list the scheduled exports", found.error()).message(), err);
    if (found->empty()) {
      print(out, "no scheduled exports\n");
      return 0;
    }
    for (const ScheduledExport& one : *found) {
      print(out, one.destination + ": " + (one.interval ? one.interval->describe() : "changed by hand") + ", " +
                     nextRunText(one.nextRun) + "\n");
    }
    return 0;
  }
  if (arguments.remove) {
    if (auto removed = scheduler.remove(arguments.destination); !removed) {
      if (removed.error().is(ErrNotScheduled)) return fail(removed.error().message(), err);
      return fail(Error::wrap("could not remove the scheduled export", removed.error()).message(), err);
    }
    print(out, "Removed the scheduled export into " + arguments.destination + "\n");
    return 0;
  }

  // With --every the daily interval set here is a placeholder, replaced below once the hours are
  // accepted; hours that are refused end in a usage error before add is called.
  ScheduleRequest request{.destination = arguments.destination,
                          .interval = arguments.weekly ? ScheduleInterval::weekly() : ScheduleInterval::daily(),
                          .exportOptions = arguments.exportOptions};
  if (arguments.everyHours) {
    auto every = ScheduleInterval::everyHours(*arguments.everyHours);
    if (!every) return usage(err, every.error().message());
    request.interval = *every;
  }
  auto nextRun = scheduler.add(request);
  // Without a user instance there is still a way forward, so the error is followed by a crontab
  // line for the same request. The result of fail is dropped here and the status returned after
  // the last line.
  if (!nextRun && nextRun.error().is(ErrNoUserInstance)) {
    fail(Error::wrap("cannot schedule the export", nextRun.error()).message(), err);
    print(err, "To export " + request.interval.describe() +
                   " with cron instead, run \"crontab -e\" and add this line:\n  " + scheduler.crontabLine(request) +
                   "\n");
    if (scheduler.crontabNeedsSecret()) {
      print(err, std::string("and above it a line ") + Scheduler::kSecretVariable +
                     "=... with your client secret (it is not shown here).\n");
    }
    return kExitFailed;
  }
  if (!nextRun) return fail(Error::wrap("cannot schedule the export", nextRun.error()).message(), err);
  // The timer exists by now, so failing to work out its unit name costs the message a detail, not
  // the command its success.
  auto units = scheduler.unitsFor(request);
  print(out, "Scheduled the export into " + request.destination + " (" +
                 (units ? units->name + ".timer" : std::string("timer")) + "): " + request.interval.describe() + ", " +
                 nextRunText(*nextRun) + "\n");
  print(out, lingerAdvice(arguments.lingerDirectory));
  return 0;
}

CLI::App* addScheduleCommand(CLI::App& cli, ScheduleCommandArgs& args) {
  auto* command =
      cli.add_subcommand("schedule",
                         "Export into DEST by itself, daily, weekly or every few hours, as a systemd user timer "
                         "with the export options and PIXMORA_* settings given now; without a systemd user "
                         "instance, suggests a crontab line");
  ScheduleArguments& schedule = args.schedule;
  command->add_option("DEST", schedule.destination, "The folder to export into (it must exist)");
  command->add_flag("--daily", schedule.daily, "Every day at midnight");
  command->add_flag("--weekly", schedule.weekly, "Every Monday at midnight");
  command
      ->add_option("--every", schedule.everyHours,
                   "Every HOURS hours, a number that divides a day (1, 2, 3, 4, 6, 8, 12 or 24)")
      ->type_name("HOURS");
  command->add_flag("--list", schedule.list, "Show the scheduled exports and their next runs");
  command->add_flag("--remove", schedule.remove, "Stop and remove the scheduled export into DEST");
  // Kept apart from schedule's own options so that runScheduleCommand can pass on just the
  // export's. The pointers belong to `command`, which must still exist then.
  args.exportOptionsAdded = addExportOptions(*command, args.exportOptions);
  return command;
}

int runScheduleCommand(ScheduleCommandArgs& args) {
  ScheduleArguments& schedule = args.schedule;
  std::string& destination = schedule.destination;
  // The export's options are checked as the export will check them; a
  // folder to remove the schedule of need not be there any more.
  bool folderNeeded = !destination.empty() && !schedule.remove;
  auto checked = checkExportOptions(args.exportOptions, folderNeeded ? &destination : nullptr);
  if (!checked) return checked.error();
  // For a removal checkExportOptions got no folder, so the path is made absolute here, by text
  // alone: from /home/ada, `../ada/Pix/` becomes `/home/ada/Pix/`, and the step after this block
  // drops the slash.
  if (schedule.remove && !destination.empty()) {
    std::error_code error;
    destination = std::filesystem::absolute(destination, error).lexically_normal().string();
  }
  if (destination.size() > 1 && destination.ends_with('/')) destination.pop_back();
  // What was given of the export's options, as it was given.
  for (const CLI::Option* option : args.exportOptionsAdded) {
    // An option adds its name, then its values as separate entries: `--name a` gives two, a flag
    // one. The list is appended to, so a second run with the same args would repeat them. It has
    // to stay empty for --list and --remove, which refuse export options.
    if (option->count() == 0) continue;
    schedule.exportOptions.push_back(option->get_name());
    if (option->get_expected_min() == 0) continue;  // a flag
    for (const std::string& value : option->results()) schedule.exportOptions.push_back(value);
  }
  auto self = Scheduler::thisProgram();
  if (!self) return fail(self.error().message());
  return runSchedule(schedule, checked->settings, *self);
}

}  // namespace pixmora::cli
