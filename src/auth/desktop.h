// Desktop: what the sign-in flows need of the desktop, behind a seam that
// the GUI fills with GTK, the command-line front end without a window, and
// tests with a scripted browser.
//
// OpenURL hands a URL to the user's browser and returns at once; nothing
// comes back, not even a failure (the flow waits for the browser either
// way). HideWindow and ShowWindow bring the application's window back to
// the front after the browser step. Called from the flow's thread.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"

namespace pixmora {

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual void OpenURL(const std::string& url) = 0;
  virtual void HideWindow() = 0;
  virtual void ShowWindow() = 0;
  virtual Result<void> OpenFolder(const std::string& path) = 0;
};

// The command line's desktop: no window; the browser is started as its own
// process, detached, with the URL as its one argument and no shell between.
// The browser is `browser` when given ($BROWSER, through fromEnvironment),
// else `opener` (xdg-open). Folders always go to `opener`, as a file:// URL:
// $BROWSER names a web browser, not a file manager. Thread-safe.
class CommandLineDesktop : public Desktop {
 public:
  explicit CommandLineDesktop(std::string browser = {}, std::string opener = "xdg-open")
      : browser_(std::move(browser)), opener_(std::move(opener)) {}

  // Reads $BROWSER: the one setting of the environment that belongs to the
  // desktop rather than to the program.
  static std::unique_ptr<CommandLineDesktop> fromEnvironment();

  void OpenURL(const std::string& url) override;
  void HideWindow() override {}
  void ShowWindow() override {}
  // "could not start OPENER" when no process could be made for it, "no
  // program to show folders with" without an opener.
  Result<void> OpenFolder(const std::string& path) override;

 private:
  std::string browser_;
  std::string opener_;
};

// Starts `program` (looked up in PATH) with `argument`, detached: no shell,
// no inherited descriptors beyond standard output and error, standard input
// from /dev/null, in a session of its own; it is reaped by init, not by us.
// Returns false when the process could not be started.
bool launchDetached(const std::string& program, const std::string& argument);

// "file:///home/ada/My%20Photos": an absolute path as a file URL, every byte
// but the unreserved ones and "/" percent-encoded.
std::string fileUrl(const std::string& absolutePath);

}  // namespace pixmora
