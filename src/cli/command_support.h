// What the terminal's commands share: the exit statuses and the messages
// that end a command, the signals that stop one, the checks of a folder
// given, and the Session a command that reaches the service runs in.
//
// main makes the CommandSignals first thing, before any thread starts, and
// hands it to the command it runs; each command makes its Session on the
// main thread. The CommandSignals outlive the Session, and the Settings a
// Session is made with outlive its command.
#pragma once

#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "auth/desktop.h"
#include "cli/terminal_front_end.h"
#include "common/context.h"
#include "common/error.h"
#include "common/logger.h"
#include "common/settings.h"
#include "db/db.h"

namespace pixmora::cli {

// Exit statuses, as --help, the README and the manual page give them.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitSomeFilesFailed = 3;
inline constexpr int kExitPruneHeldBack = 4;
inline constexpr int kExitTryLater = 75;  // EX_TEMPFAIL
inline constexpr int kExitInterrupted = 130;

// The footer of --help that gives them.
inline constexpr const char* kExitStatuses =
    "Exit status: 0 done; 1 failed (status: not signed in; verify: the export is not complete); 2 the command "
    "line was not understood; 3 the export finished but some files could not be exported or are no longer at the "
    "service; 4 the export finished but a guard kept --prune from moving the files of media removed at the service; "
    "75 a scheduled export found another export using the store (the next run tries again); 130 "
    "interrupted.\n";

// What export and verify say to a user who has not signed in.
inline constexpr const char* kSignInFirst = "not signed in: run \"pixmora-export login\" first";

// A value, or the exit status of a command that ends here, its message
// already printed.
template <typename T>
using OrExitStatus = std::expected<T, int>;

// "pixmora-export: MESSAGE" on `err`; kExitFailed.
int fail(const std::string& message, std::FILE* err = stderr);
// "Stopped. WHAT" on standard error, for a command Ctrl-C or SIGTERM
// ended: what was stopped, what is kept and how to go on; kExitInterrupted.
int stopped(std::string_view what);

// "pixmora-export: MESSAGE" on `err`, then where the help is, which is that
// of `helpOf` ("pixmora-export schedule", say); kExitUsage.
int usageError(const std::string& message, std::FILE* err = stderr, std::string_view helpOf = "pixmora-export");

// The settings from the environment, the variables of the flags given in
// `overrides` not read at all.
OrExitStatus<Settings> settingsFromEnvironment(const Settings::Overrides& overrides = {});

// `destination` as an absolute, normal path, once it names a folder (and,
// with `writable`, one the program may write in); else "DEST: not a
// directory" or "DEST: not writable" is printed.
OrExitStatus<std::string> existingFolder(const std::string& destination, bool writable);

// A DEST that is already this account's root folder ("Pixmora Download
// EMAIL") stands for the folder it is in: exporting into it would make a
// second root folder inside the first and fetch everything again.
std::string outsideRootFolder(const std::string& destination, const std::string& userEmail);

// The start-up refresh failed without the service refusing it.
std::string stillSignedIn(const Error& err);

// The last export run and its failures (the first thousand), when the store
// has one; no failures when they cannot be read.
struct LastRun {
  RunSummary run;
  std::vector<RunFailure> failures;
};
std::optional<LastRun> lastRunWithFailures(App& app);

// One JSON line's text, without its line feed; bytes that are not UTF-8
// replaced.
std::string jsonText(const nlohmann::ordered_json& object);

// Ctrl-C and SIGTERM end the current command the way the window's stop
// does: the root context is cancelled, and the App that runs is stopped. A
// second one ends the program at once. Made before any thread starts: it
// blocks the signals so that only its watcher takes them.
class CommandSignals {
 public:
  CommandSignals();
  ~CommandSignals();
  CommandSignals(const CommandSignals&) = delete;
  CommandSignals& operator=(const CommandSignals&) = delete;

  const Context& root() const { return root_; }
  // A signal came.
  bool caught() const;
  // The App a signal stops too, or nullptr once it no longer runs.
  void setRunning(App* app);

 private:
  class Watcher;
  Context root_ = Context::background();
  std::mutex runningMutex_;
  App* running_ = nullptr;            // guarded by runningMutex_
  std::unique_ptr<Watcher> watcher_;  // last, so that it ends first
};

// The browser sign-in, with the address also on standard error for a user
// whose browser did not open. Without a browser to open, only the address:
// the user signs in on another device.
class TerminalDesktop : public Desktop {
 public:
  void withoutBrowser() { withoutBrowser_ = true; }
  void OpenURL(const std::string& url) override;
  void HideWindow() override {}
  void ShowWindow() override {}
  Result<void> OpenFolder(const std::string& path) override { return browser_->OpenFolder(path); }

 private:
  std::unique_ptr<CommandLineDesktop> browser_ = CommandLineDesktop::fromEnvironment();
  bool withoutBrowser_ = false;
};

// No browser can be started here: no display to show one on, and none named.
bool noBrowserHere();

// The front end's mode: JSON lines with `json`, else a live line when
// standard error is a terminal, plain lines when it is not.
TerminalFrontEnd::Mode frontEndMode(bool json);

// What a command that reaches the service runs in: the log, the front end
// that prints the run's records, the browser sign-in and the App, started
// on them once made. The signals stop the App for as long as the Session
// lasts; a signal during the start leaves signals.root() done.
class Session {
 public:
  using LogEcho = std::function<void(LogLevel, std::string_view)>;
  // `echo`, when given, sees the log's lines from the start (Logger::setEcho).
  // A command that only reads takes the sign-in as stored (`readOnly`).
  Session(const Settings& settings, TerminalFrontEnd::Mode mode, CommandSignals& signals, LogEcho echo = {},
          bool readOnly = false);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Logger& logger() { return logger_; }
  TerminalFrontEnd& frontEnd() { return frontEnd_; }
  TerminalDesktop& desktop() { return desktop_; }
  App& app() { return app_; }

 private:
  CommandSignals& signals_;
  Logger logger_;
  TerminalFrontEnd frontEnd_;
  TerminalDesktop desktop_;
  App app_;
};

}  // namespace pixmora::cli
