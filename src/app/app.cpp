/*
 * Drives the program on behalf of a front end: it opens the database, builds the services on top
 * of it, settles whether the stored sign-in still holds, and then serves sign-in, export, schedule
 * and last-run requests. startup has to come before anything that uses the services, the front end
 * or the desktop. Each export run hands back a status stream, which a forwarder thread of its own
 * drains into the front end. Starting, stopping and forwarding share the run numbers and the last
 * open status under emitMutex_, so that a stopped run stays silent. call puts the same operations
 * behind names and JSON arguments.
 */
#include "app/app.h"
#include "app/status_json.h"

#include <algorithm>
#include <utility>

#include "auth/errors.h"
#include "auth/flows.h"
#include "common/fatal.h"
#include "download/report/run_report.h"

namespace pixmora {

App::App(Settings settings, Logger& logger, HttpClientOptions network)
    : settings_(std::move(settings)), network_(std::move(network)), logger_(logger) {}

App::~App() {
  // The manager stops and joins its runs, which closes their streams; the
  // forwarders then end and are joined.
  services_.reset();
  // Joining the last forwarder is enough, since each one joins the one before it first.
  std::lock_guard lock(forwarderMutex_);
  if (lastForwarder_.joinable()) lastForwarder_.join();
}

// The code relies on fatal not returning: the lines after a check use the value that was checked.
// A failed refresh, by contrast, does not prevent the start.
void App::startup(const Context& ctx, FrontEnd& frontEnd, Desktop& desktop, SessionCheck check) {
  ctx_ = ctx;
  frontEnd_ = &frontEnd;
  desktop_ = &desktop;
  if (!settings_.home) fatal("$HOME is not defined");
  // Has to be done before Services is built below, which is given network_ with these authorities
  // in it.
  if (!settings_.caFile.empty()) {
    auto authorities = TrustedAuthorities::fromFile(settings_.caFile);
    if (!authorities) fatal(Error::wrap("cannot use PIXMORA_CA_FILE", authorities.error()));
    network_.extraAuthorities = std::move(*authorities);
  }
  auto opened = DB::NewDB(Settings::databaseUri(*settings_.home));
  if (!opened) fatal(opened.error());
  db_ = std::move(*opened);
  if (auto created = db_->CreateTables(); !created) fatal(created.error());

  services_ = std::make_unique<Services>(*db_, settings_, ctx_, logger_, network_);
  AuthManager& authManager = services_->authManager;

  // The session check: a stored session is refreshed once, or dropped.
  if (!IsLoggedIn()) return;
  auto credentials = authManager.GetCredentials();
  // IsLoggedIn has just found a session, so an error or an empty answer here means that the stored
  // sign-in cannot be relied on, and it is dropped.
  if (!credentials || !credentials->has_value()) {
    logger_.info("IsLoggedIn but failed to get credentials, logging out");
    if (auto out = authManager.Logout(); !out) fatal(out.error());
    return;
  }
  // With StoredTokens the start asks nothing of the token endpoint and takes the stored session as
  // it is.
  if (check == SessionCheck::StoredTokens) return;
  auto refreshed = authManager.Refresh(ctx_, (*credentials)->AccessToken);
  if (refreshed) return;
  // Interrupted: nothing was learnt about the session, so it stays.
  if (is(refreshed.error(), Context::canceledError())) return;
  // Only the token endpoint's refusal ends the session: after a passing
  // server error, a broken proxy or no network at all, the user stays
  // signed in and the next request tries again.
  if (refreshed.error().is(ErrInvalidAuth)) {
    logger_.info("IsLoggedIn but failed to refresh token, logging out");
    if (auto out = authManager.Logout(); !out) fatal(out.error());
    return;
  }
  logger_.info("IsLoggedIn but failed to refresh token, keeping the sign-in: " + refreshed.error().message());
  // Startup goes on signed in; the failure is kept so that it can still be told.
  sessionCheckError_ = Error::wrap("could not refresh the sign-in", refreshed.error());
}

// A store that cannot be read ends the program instead of passing for "signed out".
bool App::IsLoggedIn() {
  auto credentials = services_->authManager.GetCredentials();
  if (!credentials) fatal(credentials.error());
  return credentials->has_value();
}

Result<void> App::Login(const PastedAddressReader& pasted) {
  // Not while another program exports or signs in with this store.
  auto held = PIXMORA_TRY(services_->storeLock.hold());
  return pixmora::Login(ctx_, services_->authManager, *desktop_, redirectPorts, pasted);
}

// The store lock is held until the return, over the sign-out, the stop made through the callback
// and the clearing. When the sign-out fails, the early return leaves the remembered destination
// and the prune option in place.
Result<void> App::Logout() {
  auto held = PIXMORA_TRY(services_->storeLock.hold());
  PIXMORA_CHECK(pixmora::Logout(ctx_, services_->authManager, *desktop_, redirectPorts,
                                [this] { services_->downloadManager.Stop(); }));
  return forgetTheExport();
}

// Signs out without the desktop or the redirect ports that Logout needs. The runs are told to stop
// before the credentials under them are dropped.
Result<void> App::logoutHere() {
  auto held = PIXMORA_TRY(services_->storeLock.hold());
  services_->downloadManager.Stop();
  PIXMORA_CHECK(services_->authManager.Logout());
  return forgetTheExport();
}

std::string App::signOutAddress() const { return services_->authManager.authUrl() + "/logout"; }

// An empty text serves as "forgotten": GetDestination then answers as it does for a key never set,
// and GetPrune answers false. Failing to store either one is only logged, so the result is that of
// Clear alone.
Result<void> App::forgetTheExport() {
  // The next sign-in, perhaps of someone else, chooses its own folder, and
  // whether to move removed files aside there.
  rememberDestination("");
  if (auto forgotten = db_->setKey(kPruneKey, ""); !forgotten) {
    logger_.warning("could not forget the prune option: " + forgotten.error().message());
  }
  return services_->downloadManager.Clear();
}

std::string App::GetUserEmail() {
  auto credentials = services_->authManager.GetCredentials();
  if (!credentials) fatal(credentials.error());
  return credentials->has_value() ? (*credentials)->UserEmail : std::string();
}

Result<int64_t> App::GetMediaCount() { return services_->api.GetMediaCount(ctx_); }

Result<int64_t> App::GetBytesUsed() { return services_->api.GetQuota(ctx_); }

Result<std::string> App::SelectDirectory() {
  auto chosen = PIXMORA_TRY(frontEnd_->selectDirectory());
  // An empty choice is returned but not stored, so the destination remembered earlier survives it.
  if (!chosen.empty()) rememberDestination(chosen);
  return chosen;
}

Result<std::string> App::GetDestination() {
  auto stored = PIXMORA_TRY(db_->getKey(kDestinationKey));
  return stored.value_or(std::string());
}

// A store that cannot keep the choice costs only the next start's
// convenience: the choice stands for this one.
void App::rememberDestination(const std::string& destination) {
  if (auto kept = db_->setKey(kDestinationKey, destination); !kept) {
    logger_.warning("could not remember the destination: " + kept.error().message());
  }
}

// Only the text "1" means on; a missing key and the empty text that SetPrune(false) stores both
// read as off.
Result<bool> App::GetPrune() {
  auto stored = PIXMORA_TRY(db_->getKey(kPruneKey));
  return stored.value_or(std::string()) == "1";
}

Result<void> App::SetPrune(bool prune) { return db_->setKey(kPruneKey, prune ? "1" : ""); }

// Takes the options from the settings and the stored prune option, then hands over to the overload
// below. An empty destination is passed on too, but does not replace the remembered one.
void App::StartDownload(const std::string& destination) {
  if (!destination.empty()) rememberDestination(destination);
  // A store that cannot tell leaves the files where they are.
  auto prune = GetPrune();
  if (!prune) logger_.warning("could not read the prune option: " + prune.error().message());
  StartDownload(destination, ExportOptions{.transfers = settings_.transfers,
                                           .bytesPerSecond = settings_.bandwidthLimit,
                                           .prune = prune.value_or(false)});
}

void App::StartDownload(const std::string& destination, ExportOptions options) {
  std::shared_ptr<StatusStream> stream;
  uint64_t run = 0;
  {
    // A stop takes this lock too: it comes before the run starts, or after
    // it is numbered and so ends it.
    std::lock_guard lock(emitMutex_);
    stream = services_->downloadManager.Start(destination, options);
    // No stream means that no run was started: no number is used up and no forwarder is made.
    if (!stream) return;
    run = ++newestRun_;
    // Set before the first record arrives, so that a stop in between still has a status to show as
    // stopped.
    openRun_ = Status{.Stage = RunStage::Preparing};
  }
  std::lock_guard lock(forwarderMutex_);
  // The capture moves the previous forwarder out before the assignment; assigning over a jthread
  // that still runs would block here until it ended. The new thread joins the old one first, so
  // the front end sees the records of one run after those of the run before. The shared pointer
  // keeps the stream alive for the thread.
  lastForwarder_ = std::jthread([this, stream, run, previous = std::move(lastForwarder_)]() mutable {
    if (previous.joinable()) previous.join();
    emitStatus(*stream, run);
  });
}

Result<ExportPlan> App::planExport(const std::string& destination, const ExportOptions& options,
                                   const DryRun::Callbacks& callbacks) {
  // The dry run works on the same API, database and directories as the exports; the store lock is
  // handed to it, not taken here.
  DryRun dryRun(services_->api, *db_, services_->directories, logger_, &services_->storeLock);
  return dryRun.run(ctx_, destination, options, callbacks);
}

void App::StopDownload() { stopRuns(/*tell=*/false); }

void App::stopRuns(bool tell) {
  // Cancelled at once, even while the front end is slow to take a record
  // (a terminal whose output waits); a run started before the lock below
  // is stopped with it, as its records are.
  services_->downloadManager.Stop();
  std::lock_guard lock(emitMutex_);
  services_->downloadManager.Stop();
  // One number covers every run so far. If run 3 is the newest, records of runs 1 to 3 are dropped
  // from now on, while the next start becomes run 4 and is shown.
  stoppedRun_ = newestRun_;
  // Taken out, not just read, so that a second stop in a row finds nothing open and shows no
  // second Stopped record.
  auto open = std::exchange(openRun_, std::nullopt);
  if (!tell || !open) return;
  // Starts from the last status shown, so its other fields stay as the front end last saw them.
  Status stopped = *open;
  stopped.Stage = RunStage::Stopped;
  stopped.Error.clear();
  frontEnd_->showStatus(stopped);
}

// Built on first use, under the lock so that two threads cannot build two. A failure stores
// nothing, and the next call tries again. The App keeps ownership of the returned pointer.
Result<Scheduler*> App::scheduler() {
  std::lock_guard lock(schedulerMutex_);
  if (!scheduler_) {
    auto self = PIXMORA_TRY(Scheduler::thisProgram());
    auto program = PIXMORA_TRY(Scheduler::exportProgramBeside(self));
    scheduler_ = std::make_unique<Scheduler>(settings_, program);
  }
  return scheduler_.get();
}

Result<std::string> App::GetSchedule(const std::string& destination) {
  Scheduler* scheduler = PIXMORA_TRY(this->scheduler());
  auto found = PIXMORA_TRY(scheduler->find(destination));
  if (!found) return std::string("off");
  // A schedule whose interval was not made out is still reported as present, not as off.
  return found->interval ? found->interval->describe() : std::string("changed by hand");
}

Result<void> App::SetSchedule(const std::string& destination, const std::string& choice) {
  Scheduler* scheduler = PIXMORA_TRY(this->scheduler());
  if (destination.empty()) return std::unexpected(Error("choose a directory to export into first"));
  if (choice == "off") {
    auto removed = scheduler->remove(destination);
    // Nothing to remove is what "off" asks for, so it counts as success.
    if (!removed && removed.error().is(ErrNotScheduled)) return {};
    return removed;
  }
  ScheduleRequest request{.destination = destination, .interval = ScheduleInterval::daily(), .exportOptions = {}};
  // The request already says daily, so the other branch only has to refuse unknown words.
  if (choice == "weekly") {
    request.interval = ScheduleInterval::weekly();
  } else if (choice != "daily") {
    return std::unexpected(Error("unknown schedule \"" + choice + "\": off, daily or weekly"));
  }
  auto added = scheduler->add(request);
  // This failure leaves the user a way out, so the message gains a crontab line for the same
  // request; other failures pass through unchanged.
  if (!added && added.error().is(ErrNoUserInstance)) {
    return std::unexpected(Error(added.error().message() +
                                 ". Add this line with \"crontab -e\" instead: " + scheduler->crontabLine(request)));
  }
  if (!added) return std::unexpected(added.error());
  logger_.info("scheduled a " + request.interval.describe() + " export into " + destination);
  return {};
}

namespace {

// The failures the page is given, at most (failedFiles has them all).
constexpr int64_t kFailuresShown = 1000;

}  // namespace

Result<nlohmann::json> App::GetLastRun() {
  auto run = PIXMORA_TRY(lastRunOf(*db_));
  // JSON null says that no run is recorded, which the caller can tell from an error.
  if (!run) return nlohmann::json(nullptr);
  auto failures = PIXMORA_TRY(db_->GetRunFailures(run->ID, kFailuresShown));
  return nlohmann::json(runJson(*run, failures));
}

Result<void> App::OpenFolder() {
  auto run = PIXMORA_TRY(lastRunOf(*db_));
  if (!run) return std::unexpected(Error("no export to show"));
  // A run that failed before it knew the root folder shows its destination.
  return desktop_->OpenFolder(run->RootFolder.empty() ? run->Destination : run->RootFolder);
}

// Moves the thread out so that the join happens without the lock, and StartDownload is not held up
// meanwhile. Earlier forwarders are covered by the chain of joins, but a run started during the
// wait is not waited for.
void App::waitForRuns() {
  std::jthread last;
  {
    std::lock_guard lock(forwarderMutex_);
    last = std::move(lastForwarder_);
  }
  if (last.joinable()) last.join();
}

void App::emitStatus(StatusStream& stream) { emitStatus(stream, 0); }

// Run 0 is a stream of the caller's own, never stopped here.
void App::emitStatus(StatusStream& stream, uint64_t run) {
  // An empty answer from take ends the loop, and with it the forwarder thread.
  while (auto record = stream.take()) {
    logger_.debug("status: " + record->describe());
    std::lock_guard lock(emitMutex_);
    // Taken while the stop went on; the stop was the last word on this run.
    if (run != 0 && run <= stoppedRun_) continue;
    frontEnd_->showStatus(*record);
    // Late records of an older run must not replace the status that a stop would report for the
    // newest one. Finished and Failed clear it, so a later stop shows nothing.
    if (run != 0 && run == newestRun_) {
      bool ended = record->Stage == RunStage::Finished || record->Stage == RunStage::Failed;
      openRun_ = ended ? std::nullopt : std::optional<Status>(*record);
    }
  }
}

namespace {

using CallResult = Result<std::optional<nlohmann::json>>;

// A call ends in one of three ways: an error, a JSON value, or success with no value. JSON null is
// a value, distinct from the empty optional that nothing() gives.
CallResult value(nlohmann::json json) { return std::optional<nlohmann::json>(std::move(json)); }
CallResult nothing() { return std::optional<nlohmann::json>(); }

template <typename T>
CallResult valueOrError(Result<T> result) {
  if (!result) return std::unexpected(result.error());
  return value(nlohmann::json(*result));
}

CallResult nothingOrError(Result<void> result) {
  if (!result) return std::unexpected(result.error());
  return nothing();
}

}  // namespace

// Arguments are checked before they are read, because get throws on a JSON value of another type.
// Operations that take none ignore whatever is passed.
CallResult App::call(std::string_view name, const nlohmann::json& args) {
  if (name == "IsLoggedIn") return value(IsLoggedIn());
  if (name == "Login") return nothingOrError(Login());
  if (name == "Logout") return nothingOrError(Logout());
  if (name == "GetUserEmail") return value(GetUserEmail());
  if (name == "GetMediaCount") return valueOrError(services_->onceApi.GetMediaCount(ctx_));
  if (name == "GetBytesUsed") return valueOrError(services_->onceApi.GetQuota(ctx_));
  if (name == "SelectDirectory") return valueOrError(SelectDirectory());
  if (name == "GetDestination") return valueOrError(GetDestination());
  if (name == "GetPrune") return valueOrError(GetPrune());
  if (name == "SetPrune") {
    if (!args.is_array() || args.size() != 1 || !args[0].is_boolean()) {
      return std::unexpected(Error("SetPrune takes one boolean, whether to move removed files aside"));
    }
    return nothingOrError(SetPrune(args[0].get<bool>()));
  }
  if (name == "StartDownload") {
    if (!args.is_array() || args.size() != 1 || !args[0].is_string()) {
      return std::unexpected(Error("StartDownload takes one text, the destination directory"));
    }
    StartDownload(args[0].get<std::string>());
    // Success here does not mean that a run began; its progress reaches the front end through
    // showStatus.
    return nothing();
  }
  if (name == "StopDownload") {
    // Unlike StopDownload, this has the front end shown a Stopped record if a run was open.
    stopRuns(/*tell=*/true);
    return nothing();
  }
  if (name == "GetSchedule" || name == "SetSchedule") {
    // The count is checked before args[1] is read: one text is enough for GetSchedule, while
    // SetSchedule with one text gets the "takes two texts" error.
    size_t texts = name == "GetSchedule" ? 1 : 2;
    if (!args.is_array() || args.size() != texts ||
        !std::ranges::all_of(args, [](const nlohmann::json& arg) { return arg.is_string(); })) {
      return std::unexpected(Error(std::string(name) + (texts == 1 ? " takes one text, the destination directory"
                                                                   : " takes two texts, the destination directory "
                                                                     "and off, daily or weekly")));
    }
    if (name == "GetSchedule") return valueOrError(GetSchedule(args[0].get<std::string>()));
    return nothingOrError(SetSchedule(args[0].get<std::string>(), args[1].get<std::string>()));
  }
  if (name == "GetLastRun") return valueOrError(GetLastRun());
  if (name == "OpenFolder") return nothingOrError(OpenFolder());
  return std::unexpected(Error("unknown operation: " + std::string(name)));
}

}  // namespace pixmora
