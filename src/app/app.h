// App: the application object behind both front ends.
//
// startup() reads the extra certificate authorities, opens the store and
// builds the long-lived objects once, in order, then checks a stored
// session; the bound operations (the nine the page calls, by the same
// names, the window's GetDestination, GetPrune and SetPrune, GetLastRun and
// OpenFolder, which read the store's summary of the last export run, and
// GetSchedule and SetSchedule, the destination's scheduled export) hand
// their work to those objects and pass the
// outcome on unchanged. emitStatus() forwards one run's records to the
// front end as Status values (the window makes them "stats" events).
//
// A stopped run offers nothing more, but its transfers take a while to
// wind down; StopDownload makes sure no record of it reaches the front end
// after the stop, and the window's StopDownload tells the page at once with
// a "stopped" record carrying the last counts shown. The destination the
// page chose is kept in the store (kDestinationKey) for the next start, and
// so is its choice to move the files of media removed at the service aside
// (kPruneKey, off until chosen).
//
// Threads: startup runs once on a task of its own; every operation may then
// be called from any thread, overlapping freely (the objects it calls take
// their own locks). Operations must not be called before startup returns:
// the window holds the page's calls back until then. App owns the
// forwarder tasks and joins them when destroyed; the FrontEnd, the Desktop
// and the Logger outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/front_end.h"
#include "app/schedule.h"
#include "app/services.h"
#include "auth/desktop.h"
#include "auth/flows.h"
#include "common/context.h"
#include "common/logger.h"
#include "common/settings.h"
#include "db/db.h"
#include "download/dry_run.h"

namespace pixmora {

class App {
 public:
  // `network` is how the HTTP client connects; the authorities named by the
  // setting caFile are added to it at startup.
  App(Settings settings, Logger& logger, HttpClientOptions network = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // How startup checks a stored sign-in: refreshed once (the window, an
  // export), or taken as stored, to be refreshed only when the service
  // refuses its access token (commands that only read, which must not
  // rotate the tokens under an export running meanwhile).
  enum class SessionCheck { Refresh, StoredTokens };

  // Reads the authorities of caFile and opens the store (fatal when either
  // cannot be read), wires the objects and, with SessionCheck::Refresh,
  // refreshes a stored session once, dropping it when the token endpoint
  // refuses the refresh; any other failure keeps it (see sessionCheckError).
  void startup(const Context& ctx, FrontEnd& frontEnd, Desktop& desktop, SessionCheck check = SessionCheck::Refresh);

  // Why the refresh at start failed while the stored sign-in was kept
  // ("could not refresh the sign-in: ..."), or nothing. Set by startup only.
  const std::optional<Error>& sessionCheckError() const { return sessionCheckError_; }

  bool IsLoggedIn();
  // With `pasted`, an address pasted from a browser on another device
  // finishes the sign-in too.
  Result<void> Login(const PastedAddressReader& pasted = {});
  Result<void> Logout();
  // Signs out on this machine alone, without a browser: the stored sign-in,
  // the folder and the queue are forgotten at once, while the sign-in at
  // the service stays until ended there (at signOutAddress()).
  Result<void> logoutHere();
  // Where a browser ends the sign-in at the service.
  std::string signOutAddress() const;
  std::string GetUserEmail();
  Result<int64_t> GetMediaCount();
  Result<int64_t> GetBytesUsed();
  // The chooser's answer; a folder chosen is also kept in the store.
  Result<std::string> SelectDirectory();
  // The destination chosen last in the window (or last exported into from
  // it), or the empty text when none was.
  Result<std::string> GetDestination();
  // Whether the window's exports move the files of media removed at the
  // service into the Removed folder (ExportOptions::prune); off by default,
  // kept in the store beside the destination, and forgotten at sign-out.
  Result<bool> GetPrune();
  Result<void> SetPrune(bool prune);
  // The page's export: as many transfers at once, and as fast, as the settings say.
  void StartDownload(const std::string& destination);
  // The terminal's may ask for checksums and its own number of transfers.
  void StartDownload(const std::string& destination, ExportOptions options);
  // What StartDownload(destination, options) would do, found on the
  // calling thread without doing it (DryRun): the store lock is held
  // meanwhile, and nothing below the destination nor in the store changes.
  Result<ExportPlan> planExport(const std::string& destination, const ExportOptions& options,
                                const DryRun::Callbacks& callbacks);
  // Stops the run; no record of it reaches the front end afterwards.
  void StopDownload();
  // The store's last export run with its failures, as the page reads it
  // (null when no export has run on this store).
  Result<nlohmann::json> GetLastRun();
  // Shows the last run's root folder in the file manager; "no export to
  // show" when no export has run.
  Result<void> OpenFolder();

  // The scheduled export of `destination`: "off", "daily", "weekly" or
  // another interval's words ("every 6 hours").
  Result<std::string> GetSchedule(const std::string& destination);
  // Schedules the export of `destination` "daily" or "weekly", with this
  // program's settings, or removes its schedule ("off"). Without a systemd
  // user instance the error suggests a crontab line.
  Result<void> SetSchedule(const std::string& destination, const std::string& choice);

  // Holds the store for this program until the Hold is gone, as an export
  // does (StoreLock::hold's errors); an export started meanwhile shares it.
  Result<StoreLock::Hold> holdStore() { return services_->storeLock.hold(); }

  // Waits until the runs started so far have ended and their records have
  // all been emitted.
  void waitForRuns();

  // Takes every record of `stream` and shows it on the front end, until
  // the stream is closed.
  void emitStatus(StatusStream& stream);

  // Runs the bound operation `name` with the JSON array `args`: its value,
  // nothing, or its error. "unknown operation" for any other name. The
  // window's StopDownload also shows a "stopped" record when a run was
  // going, before it answers; its GetMediaCount and GetBytesUsed try once.
  Result<std::optional<nlohmann::json>> call(std::string_view name, const nlohmann::json& args);

  DB& store() { return *db_; }
  // The directory names of the export, for checking an export on disk.
  directoriesRepo& directories() { return services_->directories; }
  // The service, for checking an export against its count.
  API& api() { return services_->api; }

  // The store's key for the window's destination.
  static constexpr const char* kDestinationKey = "destination";
  // The store's key for the window's prune option: "1" on, anything else off.
  static constexpr const char* kPruneKey = "prune";

 private:
  // Stops the run and drops whatever it still offers; with `tell`, shows
  // the front end a "stopped" record when a run had not ended yet.
  void stopRuns(bool tell);
  void rememberDestination(const std::string& destination);
  // After a sign-out: the folder, the prune option and the queue forgotten.
  Result<void> forgetTheExport();
  Result<Scheduler*> scheduler();
  void emitStatus(StatusStream& stream, uint64_t run);

  Settings settings_;
  HttpClientOptions network_;
  Logger& logger_;
  FrontEnd* frontEnd_ = nullptr;
  Desktop* desktop_ = nullptr;

  Context ctx_ = Context::background();
  std::unique_ptr<DB> db_;
  std::optional<Error> sessionCheckError_;  // written by startup before any operation
  // The newest forwarder, which joins the one before it. Declared before
  // the services so that it is joined after the download manager has ended
  // its runs.
  std::mutex forwarderMutex_;
  std::jthread lastForwarder_;  // guarded by forwarderMutex_
  // Taken for each record shown, so that a stop falls between two records,
  // and around the manager's Start (before the manager's own lock).
  std::mutex emitMutex_;
  uint64_t newestRun_ = 0;   // guarded by emitMutex_: runs are numbered from 1
  uint64_t stoppedRun_ = 0;  // guarded by emitMutex_: runs up to it show nothing more
  // The newest run's last record while it has not ended, or nothing.
  std::optional<Status> openRun_;  // guarded by emitMutex_
  std::unique_ptr<Services> services_;
  // Made at the first schedule operation: it finds the terminal program.
  std::mutex schedulerMutex_;
  std::unique_ptr<Scheduler> scheduler_;  // guarded by schedulerMutex_
};

}  // namespace pixmora
