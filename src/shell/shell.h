// Shell: the desktop window. One GTK window holding a WebKit view that shows
// the page compiled into the program, and the bridge between that page and
// the operations bound to it (window.pixmora on the page's side).
//
// Threads. run() is called on the process's main thread, which becomes the
// GTK main thread: only it touches widgets, the web view and the page. Every
// other member may be called from any thread; each posts its work to the main
// thread. The start-up hook runs on a thread of its own while the page loads.
// Each call from the page runs on a thread of its own, once the hook has
// returned, so a slow operation never holds up the window or another call.
//
// Lifetime. The Logger and whatever the hook and the bound operations use
// outlive the Shell. run() returns once the window has been closed and every
// thread the Shell started has been joined: it first cancels the context it
// handed to the hook, so work still running sees "context canceled" and
// ends (an operation that ignores it holds run() up); events, replies and
// window requests that arrive after the window closed are dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/front_end.h"
#include "auth/desktop.h"
#include "common/context.h"
#include "common/error.h"
#include "common/logger.h"
#include "shell/bridge.h"

namespace pixmora {

// The operations bound to the page, callable as window.pixmora.call(name,
// args): runs the operation `name` with `args`, a JSON array, and answers
// with its value, with nothing, or with an error whose message the page's
// promise is rejected with. Called on a thread of its own, after the start-up
// hook has returned; calls overlap freely. An unknown name should answer an
// error. Should not throw: an exception is caught and becomes a rejection
// with its what() text.
using BoundOperations = std::function<bridge::CallResult(std::string_view name, const nlohmann::json& args)>;

struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  // Painted behind the page until and wherever the page paints nothing. The
  // window itself has no alpha channel, so it is always painted opaque; the
  // alpha byte applies to the web view, whose background lets the window's
  // colour show through when it is below 255. Either way the user sees the
  // colour's red, green and blue.
  Colour background;
  // PNG bytes of the window's icon; none when empty.
  std::string icon;
  // The GResource directory that holds the page: its index.html is the
  // start page, served as pixmora://app/index.html.
  std::string pageRoot = "/com/pixmora/exporter/page";
  // Run once on a thread of its own while the page loads, with the context
  // that is cancelled once the window has closed, and the Shell itself in its
  // two roles: the FrontEnd (progress records, directory chooser, log) and
  // the Desktop (browser, hiding and showing the window).
  std::function<void(const Context&, FrontEnd&, Desktop&)> startup;
  // The operations bound to the page; when empty, every call fails.
  BoundOperations bound;
  // Lets a WebDriver session (WebKitWebDriver, which starts the program and
  // names the inspector address it listens on) drive the page: the session
  // is handed the window's one web view and the window's title as the
  // program's name. Nothing else about the window changes. Off unless the
  // program was started with --automation.
  bool automation = false;
  // The application's id ("com.pixmora.Exporter"). With one, the program
  // runs once per user session: a later run() while a window of that id is
  // open brings that window to the front and returns at once, without a
  // window or hook of its own. The window's class on the desktop (WM_CLASS)
  // is then the id too, which the desktop entry of that name matches.
  // Empty: every run() opens a window of its own.
  std::string applicationId;
};

class Shell final : public FrontEnd, public Desktop {
 public:
  Shell(WindowOptions options, Logger& logger);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Opens the window, loads the page, starts the hook and returns once the
  // window has been closed (by the user, by the page's quit() or by quit())
  // and the Shell's threads have ended; or, when the application's window
  // is already open in another process, brings that one forward and returns.
  // "could not open the display" when there is none; "the window has
  // already run" on a second call. Call it on the main thread.
  Result<void> run();

  // Sends the event `name` with `args` to the page's listeners and returns
  // at once. Events are queued and handed to the page in batches: all that
  // wait when the main thread gets to them go in one evaluated script, so a
  // burst of thousands costs the page a few deliveries. The events of one
  // calling thread arrive in the order sent. Arguments keep the order of
  // their objects' keys. Dropped while no page is loaded (nobody can be
  // listening), when no listener of that name is registered, and after the
  // window closed.
  void emit(std::string_view name, std::vector<nlohmann::ordered_json> args);

  // FrontEnd.
  // The record as the page's "stats" event, its one argument the record's
  // JSON (statusJson); delivered as emit() delivers.
  void showStatus(const Status& record) override;
  // A modal folder chooser on the window (folders only, no title, no start
  // directory, hidden files not shown). The path, or "" when cancelled;
  // "the window is closed" when there is no window to ask on; "the
  // directory chooser cannot wait on the window's own thread" when called
  // on the main thread.
  Result<std::string> selectDirectory() override;
  void log(LogLevel level, std::string_view message) override;

  // Desktop.
  // Hands `url` to the browser as the command line does ($BROWSER when set,
  // else xdg-open) and returns at once.
  void OpenURL(const std::string& url) override;
  // Hide the window / show it again and bring it to the front.
  void HideWindow() override;
  void ShowWindow() override;
  // The desktop's default handler for folders, through GIO, on the calling
  // thread (no window is involved); its error when there is none or it fails.
  Result<void> OpenFolder(const std::string& path) override;
  // Closes the window; run() then returns.
  void quit();

  // The program's icon, compiled into the shell: a 512 x 512 RGBA PNG.
  static std::string builtinIcon();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pixmora
