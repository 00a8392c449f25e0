/*
 * Checks what a command was given, prints the message that ends it and hands the exit status back
 * as the unexpected value, so that a caller just returns it. Signals take a path of their own: one
 * watcher thread waits for them, and the first stops the registered App and cancels the root
 * context the App was started with. The Session registers its App once it has started and takes it
 * back before the App is destroyed, under the mutex the watcher holds while it stops it.
 */
#include "cli/command_support.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include "download/naming/directories.h"
#include "download/report/run_report.h"

namespace pixmora::cli {
namespace {

namespace fs = std::filesystem;

// SIGINT and SIGTERM, and SIGUSR2 with which the watcher is told to end.
sigset_t watchedSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR2);
  return signals;
}

}  // namespace

// The thread that takes the signals: the first calls `onSignal`, the
// second ends the program. The signals must be blocked (blockSignals)
// before any thread starts, so that only the watcher takes them.
class CommandSignals::Watcher {
 public:
  // The mask is set for the calling thread and inherited by the threads made from it later. A
  // thread already running would keep its own mask, and a signal delivered there could end the
  // program at once.
  static void blockSignals() {
    sigset_t signals = watchedSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  }
  explicit Watcher(std::function<void()> onSignal)
      : thread_([this, onSignal = std::move(onSignal)] {
          sigset_t signals = watchedSignals();
          int signal = 0;
          if (sigwait(&signals, &signal) != 0 || signal == SIGUSR2) return;
          // Set before the callback, so that a command woken by the cancellation already finds
          // caught() true.
          caught_ = true;
          onSignal();
          if (sigwait(&signals, &signal) != 0 || signal == SIGUSR2) return;
          // _exit runs no destructors and does not flush the C streams, so buffered output has to
          // be written out first.
          std::fflush(nullptr);
          _exit(kExitInterrupted);
        }) {}
  // This just wakes the thread out of sigwait; the destructor of thread_ then joins it.
  ~Watcher() {
    pthread_kill(thread_.native_handle(), SIGUSR2);  // harmless once it has ended
  }
  bool caught() const { return caught_; }

 private:
  // Declared before thread_, so that it is initialised when the thread starts and still there
  // until the thread has been joined.
  std::atomic<bool> caught_ = false;
  std::jthread thread_;
};

int stopped(std::string_view what) {
  std::fprintf(stderr, "Stopped. %.*s\n", static_cast<int>(what.size()), what.data());
  return kExitInterrupted;
}

int fail(const std::string& message, std::FILE* err) {
  std::fprintf(err, "pixmora-export: %s\n", message.c_str());
  return kExitFailed;
}

int usageError(const std::string& message, std::FILE* err, std::string_view helpOf) {
  std::fprintf(err, "pixmora-export: %s\nTry '%.*s --help' for more information.\n", message.c_str(),
               static_cast<int>(helpOf.size()), helpOf.data());
  return kExitUsage;
}

OrExitStatus<Settings> settingsFromEnvironment(const Settings::Overrides& overrides) {
  auto configured = Settings::fromEnvironment(overrides);
  if (!configured) return std::unexpected(fail(configured.error().message()));
  return std::move(*configured);
}

OrExitStatus<std::string> existingFolder(const std::string& destination, bool writable) {
  std::error_code error;
  fs::path absolute = fs::absolute(destination, error);
  if (error || !fs::is_directory(absolute, error)) {
    return std::unexpected(fail(destination + ": not a directory"));
  }
  // Creating entries in a folder takes the search permission as well as the write permission.
  if (writable && ::access(absolute.c_str(), W_OK | X_OK) != 0) {
    return std::unexpected(fail(destination + ": not writable"));
  }
  // Normalised as text, without following links: "/data/./photos/../export" becomes
  // "/data/export".
  return absolute.lexically_normal().string();
}

std::string outsideRootFolder(const std::string& destination, const std::string& userEmail) {
  fs::path path(destination);
  if (userEmail.empty() || path.filename() != rootFolderName(userEmail) || !path.has_parent_path()) {
    return destination;
  }
  std::string parent = path.parent_path().string();
  std::fprintf(stderr, "pixmora-export: %s is the root folder of this account's export; using %s\n",
               destination.c_str(), parent.c_str());
  return parent;
}

std::string stillSignedIn(const Error& err) { return err.message() + " (you are still signed in: try again later)"; }

std::optional<LastRun> lastRunWithFailures(App& app) {
  auto found = lastRunOf(app.store());
  // The outer test is for a store that could not be read, the inner one for a store with no run in
  // it; callers see no difference.
  if (!found || !*found) return std::nullopt;
  LastRun last{.run = **found, .failures = {}};
  if (auto listed = app.store().GetRunFailures(last.run.ID, 1000)) last.failures = std::move(*listed);
  return last;
}

std::string jsonText(const nlohmann::ordered_json& object) {
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

CommandSignals::CommandSignals() {
  Watcher::blockSignals();
  watcher_ = std::make_unique<Watcher>([this] {
    // Held across StopDownload, so that setRunning(nullptr) in the Session's destructor waits for
    // the call to return and the App cannot go away under it.
    std::lock_guard guard(runningMutex_);
    if (running_ != nullptr) running_->StopDownload();
    root_.cancel();
  });
}

// Defined here because the unique_ptr needs the complete Watcher to delete it.
CommandSignals::~CommandSignals() = default;

bool CommandSignals::caught() const { return watcher_->caught(); }

void CommandSignals::setRunning(App* app) {
  std::lock_guard guard(runningMutex_);
  running_ = app;
}

void TerminalDesktop::OpenURL(const std::string& url) {
  if (withoutBrowser_) {
    std::fprintf(stderr, "Open this address in a web browser on any device and sign in:\n  %s\n", url.c_str());
    return;
  }
  std::fprintf(stderr, "Opening your browser to sign in. If it does not open, visit:\n  %s\n", url.c_str());
  browser_->OpenURL(url);
}

bool noBrowserHere() {
  auto unset = [](const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || *value == '\0';
  };
  return unset("DISPLAY") && unset("WAYLAND_DISPLAY") && unset("BROWSER");
}

TerminalFrontEnd::Mode frontEndMode(bool json) {
  if (json) return TerminalFrontEnd::Mode::Json;
  return ::isatty(STDERR_FILENO) ? TerminalFrontEnd::Mode::Live : TerminalFrontEnd::Mode::Plain;
}

Session::Session(const Settings& settings, TerminalFrontEnd::Mode mode, CommandSignals& signals, LogEcho echo,
                 bool readOnly)
    // A full disk or a read-only home must not end an export that writes elsewhere.
    : signals_(signals),
      logger_(settings.logPath(), LogLevel::Error, Logger::OnWriteFailure::CarryOn),
      frontEnd_(mode, logger_),
      app_(settings, logger_) {
  if (echo) logger_.setEcho(std::move(echo));
  app_.startup(signals_.root(), frontEnd_, desktop_,
               readOnly ? App::SessionCheck::StoredTokens : App::SessionCheck::Refresh);
  signals_.setRunning(&app_);
}

Session::~Session() { signals_.setRunning(nullptr); }

}  // namespace pixmora::cli
