#include "cli/schedule_command.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "app/schedule.h"

namespace pixmora::cli {
namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

void print(std::FILE* stream, const std::string& text) { std::fputs(text.c_str(), stream); }

int failed(std::FILE* err, const std::string& message) {
  print(err, "pixmora-export: " + message + "\n");
  return kFailed;
}

int usage(std::FILE* err, const std::string& message) {
  print(err, "pixmora-export: " + message + "\nTry 'pixmora-export schedule --help' for more information.\n");
  return kUsage;
}

// Empty when the user's instance lingers, or when the user has no name.
std::string lingerAdvice(const std::string& directory) {
  const passwd* user = ::getpwuid(::getuid());
  if (user == nullptr) return "";
  // systemd makes the folder with the first user who lingers.
  std::error_code error;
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
  int intervals = (arguments.daily ? 1 : 0) + (arguments.weekly ? 1 : 0) + (arguments.everyHours ? 1 : 0);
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
    if (!found) return failed(err, Error::wrap("could not list the scheduled exports", found.error()).message());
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
      if (removed.error().is(ErrNotScheduled)) return failed(err, removed.error().message());
      return failed(err, Error::wrap("could not remove the scheduled export", removed.error()).message());
    }
    print(out, "Removed the scheduled export into " + arguments.destination + "\n");
    return 0;
  }

  ScheduleRequest request{.destination = arguments.destination,
                          .interval = arguments.weekly ? ScheduleInterval::weekly() : ScheduleInterval::daily(),
                          .exportOptions = arguments.exportOptions};
  if (arguments.everyHours) {
    auto every = ScheduleInterval::everyHours(*arguments.everyHours);
    if (!every) return usage(err, every.error().message());
    request.interval = *every;
  }
  auto nextRun = scheduler.add(request);
  if (!nextRun && nextRun.error().is(ErrNoUserInstance)) {
    failed(err, Error::wrap("cannot schedule the export", nextRun.error()).message());
    print(err, "To export " + request.interval.describe() +
                   " with cron instead, run \"crontab -e\" and add this line:\n  " + scheduler.crontabLine(request) +
                   "\n");
    if (scheduler.crontabNeedsSecret()) {
      print(err, std::string("and above it a line ") + Scheduler::kSecretVariable +
                     "=... with your client secret (it is not shown here).\n");
    }
    return kFailed;
  }
  if (!nextRun) return failed(err, Error::wrap("cannot schedule the export", nextRun.error()).message());
  auto units = scheduler.unitsFor(request);
  print(out, "Scheduled the export into " + request.destination + " (" +
                 (units ? units->name + ".timer" : std::string("timer")) + "): " + request.interval.describe() + ", " +
                 nextRunText(*nextRun) + "\n");
  print(out, lingerAdvice(arguments.lingerDirectory));
  return 0;
}

}  // namespace pixmora::cli
