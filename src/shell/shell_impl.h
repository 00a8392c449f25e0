// Shell::Impl: the state of the desktop window and the work it does, shared
// by the files that each do one part of it:
//   shell.cpp                 the Shell's own members, run() and shutting down
//   shell_task_queue.cpp      work posted to the GTK main thread from any thread
//   shell_page_delivery.cpp   events and replies handed to the page in batches
//   shell_page_messages.cpp   messages from the page: calls, log, quit; the hook
//   shell_window.cpp          the window, the web view and what it may load
// and folder_chooser.h for the directory chooser. Internal to the shell.
//
// Threads: as the Shell's header says; each member below says which thread
// touches it or which mutex guards it. Everything the Impl starts has been
// joined once run() returns.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/run_notice.h"
#include "shell/folder_chooser.h"
#include "shell/gobject_ptr.h"
#include "shell/shell.h"

namespace pixmora {

// One call from the page, on its own thread.
struct CallTask {
  std::atomic<bool> done = false;
  std::jthread thread;
};

inline Error windowClosed() { return Error("the window is closed"); }

// The text of a file compiled into the shell's resources; empty when absent.
std::string resourceText(const char* path);

struct Shell::Impl {
  Impl(WindowOptions opts, Logger& log) : options(std::move(opts)), logger(log) {}

  const WindowOptions options;
  Logger& logger;
  const std::unique_ptr<CommandLineDesktop> browser = CommandLineDesktop::fromEnvironment();
  // Handed to the hook; cancelled once the window has closed.
  const Context context = Context::background();

  std::atomic<std::thread::id> mainThread;  // set once run() has started

  // Main thread only.
  bool hasRun = false;
  bool activated = false;                 // the window has been built
  Shell* owner = nullptr;                 // the FrontEnd and Desktop handed to the hook; set by run()
  GtkApplication* application = nullptr;  // while run() runs; it sends the desktop notices
  GtkWidget* window = nullptr;            // null once destroyed
  WebKitWebView* view = nullptr;          // owned by the window
  GObjectPtr<GtkCssProvider> windowStyle;
  bool pageReady = false;  // the current document's bridge said it is there
  std::string sending;     // the last delivery script; its buffer is reused
  std::list<CallTask> calls;

  std::mutex mutex;
  bool running = false;                                      // guarded by mutex: the main loop takes work
  guint wakeSource = 0;                                      // guarded by mutex: idle source draining the below
  std::vector<std::function<void()>> tasks;                  // guarded by mutex: work for the main thread
  bridge::Batch outbox;                                      // guarded by mutex: items for the page, in order
  bool delivering = false;                                   // guarded by mutex: a delivery is being evaluated
  std::list<std::shared_ptr<FolderChooser::Wait>> choosers;  // guarded by mutex: threads in selectDirectory

  std::mutex startupMutex;
  std::condition_variable startupChanged;
  bool startupDone = false;  // guarded by startupMutex
  bool closing = false;      // guarded by startupMutex: no new calls start
  std::jthread startupThread;

  bool onMainThread() const { return std::this_thread::get_id() == mainThread.load(); }

  // shell_task_queue.cpp
  // Needs `mutex` held. At idle priority: the window's own events and
  // WebKit's messages go first, and a burst of events meanwhile piles up
  // into fewer, larger deliveries.
  void wakeLocked();
  // Runs `task` on the main thread; false (and `task` dropped) when the
  // window is not running.
  bool post(std::function<void()> task);
  static gboolean drainThunk(gpointer data);
  void drain();

  // shell_page_delivery.cpp
  // Adds to the outbox with `add` and makes sure a delivery follows.
  template <typename F>
  void enqueue(F add) {
    std::lock_guard lock(mutex);
    if (!running) return;
    add(outbox);
    if (!delivering) wakeLocked();
  }
  void deliver();
  static void deliveredThunk(GObject* source, GAsyncResult* result, gpointer data);

  // shell_page_messages.cpp
  static void messageThunk(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
  void onMessage(std::string_view text);
  void startCall(bridge::Call call);
  // False when the window closed before the hook returned.
  bool waitForStartup();
  bridge::CallResult invoke(const std::string& name, const nlohmann::json& args);
  void startHook();

  // shell_window.cpp
  void applyBackground(Colour colour);
  void closeWindow();
  static void destroyThunk(GtkWidget*, gpointer data);
  static void activateThunk(GtkApplication* application, gpointer data);
  static gboolean contextMenuThunk(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
  static gboolean decidePolicyThunk(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data);
  static void loadChangedThunk(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean loadFailedThunk(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data);
  static void resourceStartedThunk(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data);
  static void resourceFinishedThunk(WebKitWebResource* resource, gpointer data);
  static void resourceFailedThunk(WebKitWebResource* resource, GError* error, gpointer data);
  static void schemeThunk(WebKitURISchemeRequest* request, gpointer data);
  void setIcon();
  static WebKitWebView* automationViewThunk(WebKitAutomationSession*, gpointer data);
  static void automationStartedThunk(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
  bool allowAutomation(WebKitWebContext* web);
  void buildWindow();

  // shell.cpp
  void shutDown();
  // A desktop notification of `notice`, unless the window is in front,
  // where the page shows the same; a click on it brings the window forward.
  void noticeUnlessInFront(const RunNotice& notice);
  static void presentWindowThunk(GSimpleAction*, GVariant*, gpointer data);
};

}  // namespace pixmora
