// Scheduler: exports that run by themselves, as systemd user timers.
//
// The schedule of a destination is two units in the user's unit folder
// ($XDG_CONFIG_HOME/systemd/user): pixmora-export-NAME.service, which runs
// `pixmora-export export --scheduled DEST` with the export options and the
// PIXMORA_* settings the schedule was made with, and pixmora-export-NAME.timer,
// which starts it and catches up after the machine was off (Persistent=).
// NAME is DEST as `systemd-escape --path` writes it, so that one folder has
// one schedule and the unit's name gives the folder back. A client secret
// set in the environment never goes into a unit: it is kept in a file of its
// own, readable by the user only, that the service reads.
//
// The terminal's `schedule` command and the window's choice both go through
// it. Changes are made with `systemctl --user` (run with an argument vector,
// found on PATH); without a user instance nothing is written, and the error
// is ErrNoUserInstance so that the caller can offer a crontab line instead.
//
// Threads: any thread; calls are serialised, each running systemctl to its
// end. The Settings given must outlive it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/settings.h"

namespace pixmora {

// No systemd user instance runs here, or `systemctl --user` failed to reach it.
extern const Error ErrNoUserInstance;
// The destination has no schedule.
extern const Error ErrNotScheduled;

// How often a schedule runs: daily, weekly, or every so many hours that
// divide a day (so that the runs keep the same times every day).
class ScheduleInterval {
 public:
  static ScheduleInterval daily() { return ScheduleInterval(kDay); }
  static ScheduleInterval weekly() { return ScheduleInterval(kWeek); }
  // Error: "--every takes a number of hours that divides a day (1, 2, 3, 4,
  // 6, 8, 12 or 24), not 5".
  static Result<ScheduleInterval> everyHours(int hours);
  // The interval of a timer's OnCalendar= value this program wrote, or nothing.
  static std::optional<ScheduleInterval> fromCalendar(std::string_view calendar);

  int hours() const { return hours_; }
  // "daily", "weekly", "every hour", "every 6 hours".
  std::string describe() const;
  // The timer's OnCalendar= value: "daily", "weekly", "hourly", "*-*-* 00/6:00:00".
  std::string calendar() const;
  // The time fields of a crontab line: "0 0 * * *", "0 0 * * 1", "0 */6 * * *".
  std::string cronTime() const;
  bool operator==(const ScheduleInterval&) const = default;

 private:
  static constexpr int kDay = 24;
  static constexpr int kWeek = 7 * 24;
  explicit ScheduleInterval(int hours) : hours_(hours) {}
  int hours_;
};

struct ScheduleRequest {
  std::string destination;  // an absolute path
  ScheduleInterval interval = ScheduleInterval::daily();
  // Export options as the command line gives them ("--transfers", "4", "--checksum").
  std::vector<std::string> exportOptions;
};

struct ScheduledExport {
  std::string destination;
  std::string timer;  // the timer unit's name
  // What its timer says, or nothing when it was changed by hand.
  std::optional<ScheduleInterval> interval;
  // When the timer fires next, as systemctl tells it ("Thu 2026-12-17
  // 00:00:00 UTC"); empty when it is not known (the timer is not active, or
  // no user instance runs).
  std::string nextRun;
};

class Scheduler {
 public:
  // `exportProgram`: the absolute path of pixmora-export, which the units run.
  Scheduler(const Settings& settings, std::string exportProgram);

  // The texts of a schedule's files.
  struct Units {
    std::string name;     // "pixmora-export-home-me-Photos", without suffix
    std::string service;  // the .service unit
    std::string timer;    // the .timer unit
    // The environment file holding the client secret; empty when there is none.
    std::string secrets;
  };
  // Error: the destination is not absolute, or its name is too long for a unit.
  Result<Units> unitsFor(const ScheduleRequest& request) const;

  // "$XDG_CONFIG_HOME/systemd/user".
  std::string unitDirectory() const;
  // The path of the environment file of the units called `name`.
  std::string secretsPath(const std::string& name) const;

  // Writes the units of `request` (replacing a schedule the destination had),
  // reloads the user instance and enables the timer. On failure nothing is
  // left behind. The timer's next run, as ScheduledExport::nextRun.
  Result<std::string> add(const ScheduleRequest& request);
  // Every schedule in the unit folder, sorted by destination.
  Result<std::vector<ScheduledExport>> list();
  // The schedule of `destination`, or nothing.
  Result<std::optional<ScheduledExport>> find(const std::string& destination);
  // Disables and removes the schedule of `destination` (ErrNotScheduled when
  // it has none). Without a user instance the files are removed all the same.
  Result<void> remove(const std::string& destination);

  // The same export as a crontab line, for a machine without a user
  // instance; the client secret is left out (see crontabNeedsSecret).
  std::string crontabLine(const ScheduleRequest& request) const;
  // The environment holds a client secret that a crontab line must be given.
  bool crontabNeedsSecret() const;

  // `path` as `systemd-escape --path` writes it; `name` back to its path,
  // or nothing when it is not such a name.
  static std::string escapePath(std::string_view path);
  static std::optional<std::string> unescapePath(std::string_view name);

  // The absolute path of the running program (/proc/self/exe).
  static Result<std::string> thisProgram();
  // pixmora-export as installed beside `program` (the window's), or as a
  // build tree places it; `program` itself when it is pixmora-export.
  // Error: "pixmora-export is not installed beside /usr/bin/pixmora-exporter".
  static Result<std::string> exportProgramBeside(const std::string& program);

  static constexpr const char* kUnitPrefix = "pixmora-export-";
  static constexpr const char* kSecretVariable = "PIXMORA_CLIENT_SECRET";

 private:
  Result<void> knowsUnitDirectory() const;
  Result<void> userInstance() const;
  Result<std::string> systemctl(const std::vector<std::string>& args) const;
  std::string nextRunOf(const std::string& timer) const;
  Result<std::optional<ScheduledExport>> read(const std::string& name) const;
  Result<void> removeFiles(const std::string& name) const;

  const Settings& settings_;
  const std::string exportProgram_;
  std::mutex mutex_;  // one change at a time
};

}  // namespace pixmora
