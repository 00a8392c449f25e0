// pixmora-export: the export from a terminal, for machines without a
// display. The same engine, store, log and settings as the window.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "auth/desktop.h"
#include "cli/terminal_front_end.h"
#include "common/logger.h"
#include "common/settings.h"

namespace {

using namespace pixmora;
namespace fs = std::filesystem;

// The browser sign-in, with the address also on standard error for a user
// whose browser did not open.
class TerminalDesktop : public Desktop {
 public:
  void OpenURL(const std::string& url) override {
    std::fprintf(stderr, "Opening your browser to sign in. If it does not open, visit:\n  %s\n",
                 url.c_str());
    browser_->OpenURL(url);
  }
  void HideWindow() override {}
  void ShowWindow() override {}

 private:
  std::unique_ptr<CommandLineDesktop> browser_ = CommandLineDesktop::fromEnvironment();
};

// SIGINT and SIGTERM, and SIGUSR2 with which the watcher is told to end.
sigset_t watchedSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR2);
  return signals;
}

// Ctrl-C and SIGTERM end the current command the way the window's stop
// does. The signals must be blocked (blockSignals) before any thread starts,
// so that only the watcher takes them.
class SignalWatcher {
 public:
  static void blockSignals() {
    sigset_t signals = watchedSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  }
  explicit SignalWatcher(std::function<void()> onSignal)
      : thread_([this, onSignal = std::move(onSignal)] {
          sigset_t signals = watchedSignals();
          int signal = 0;
          if (sigwait(&signals, &signal) == 0 && signal != SIGUSR2) {
            caught_ = true;
            onSignal();
          }
        }) {}
  ~SignalWatcher() {
    pthread_kill(thread_.native_handle(), SIGUSR2);  // harmless once it has ended
  }
  bool caught() const { return caught_; }

 private:
  std::atomic<bool> caught_ = false;
  std::jthread thread_;
};

int fail(const std::string& message) {
  std::fprintf(stderr, "pixmora-export: %s\n", message.c_str());
  return 1;
}

// The start-up refresh failed without the service refusing it.
std::string stillSignedIn(const Error& err) {
  return err.message() + " (you are still signed in: try again later)";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Copies every photo and video of your Pixmora account into a folder.",
               "pixmora-export"};
  cli.require_subcommand(1);
  auto* login = cli.add_subcommand("login", "Sign in through your web browser");
  auto* logout = cli.add_subcommand(
      "logout", "Sign out through your web browser and empty the export queue");
  auto* status = cli.add_subcommand("status", "Show the account, the storage used and the files");
  auto* exportCommand = cli.add_subcommand("export", "Export the account into DEST");
  std::string destination;
  bool json = false;
  exportCommand->add_option("DEST", destination, "The folder to export into (it must exist)")
      ->required();
  exportCommand->add_flag("--json", json, "Print every progress record as a JSON line");
  CLI11_PARSE(cli, argc, argv);

  if (exportCommand->parsed()) {
    std::error_code error;
    fs::path absolute = fs::absolute(destination, error);
    if (error || !fs::is_directory(absolute, error)) {
      return fail(destination + ": not a directory");
    }
    if (::access(absolute.c_str(), W_OK | X_OK) != 0) {
      return fail(destination + ": not writable");
    }
    destination = absolute.lexically_normal().string();
  }

  SignalWatcher::blockSignals();
  Settings settings = Settings::fromEnvironment();
  Logger logger(settings.logPath());
  cli::TerminalFrontEnd::Mode mode =
      json ? cli::TerminalFrontEnd::Mode::json
           : (::isatty(STDERR_FILENO) ? cli::TerminalFrontEnd::Mode::live
                                      : cli::TerminalFrontEnd::Mode::plain);
  cli::TerminalFrontEnd frontEnd(mode, logger);
  TerminalDesktop desktop;
  Context root = Context::background();
  App app(settings, logger);
  app.startup(root, frontEnd, desktop);
  SignalWatcher signals([&] {
    app.StopDownload();
    root.cancel();
  });

  if (login->parsed()) {
    if (auto done = app.Login(); !done) return signals.caught() ? 130 : fail(done.error().message());
    std::fprintf(stderr, "Signed in as %s\n", app.GetUserEmail().c_str());
    return 0;
  }
  if (logout->parsed()) {
    if (auto done = app.Logout(); !done) return signals.caught() ? 130 : fail(done.error().message());
    std::fprintf(stderr, "Signed out\n");
    return 0;
  }
  if (status->parsed()) {
    if (!app.IsLoggedIn()) {
      std::printf("not signed in\n");
      return 1;
    }
    if (auto kept = app.sessionCheckError()) return fail(stillSignedIn(*kept));
    auto bytes = app.GetBytesUsed();
    if (!bytes) return fail(bytes.error().message());
    auto count = app.GetMediaCount();
    if (!count) return fail(count.error().message());
    std::printf("signed in as %s\nstorage used: %s\nfiles: %lld\n", app.GetUserEmail().c_str(),
                cli::formatBytes(*bytes).c_str(), static_cast<long long>(*count));
    return 0;
  }

  // export
  if (!app.IsLoggedIn()) return fail("not signed in: run \"pixmora-export login\" first");
  if (auto kept = app.sessionCheckError()) {
    // The run never starts, but a reader of the records still gets its end.
    if (mode == cli::TerminalFrontEnd::Mode::json) {
      frontEnd.emit("stats", {Status{.Stage = "failed", .Error = kept->message()}.toJson()});
    }
    return fail(stillSignedIn(*kept));
  }
  app.StartDownload(destination);
  app.waitForRuns();
  frontEnd.finish();
  if (signals.caught()) return 130;
  auto last = frontEnd.lastRecord();
  if (last && last->Stage == "finished") return 0;
  if (mode == cli::TerminalFrontEnd::Mode::json) {
    return fail(last ? last->Error : "the export ended without a result");
  }
  return 1;
}
