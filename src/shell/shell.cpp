#include "shell/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "shell/gobject_ptr.h"
#include "shell/page_scheme.h"

extern "C" GResource* pixmora_shell_resources_get_resource(void);

namespace pixmora {
namespace {

constexpr const char* kMessageHandler = "pixmora";
// Delivery buffers up to this size are kept between deliveries.
constexpr std::size_t kKeptScriptBytes = 4 << 20;

std::string resourceText(const char* path) {
  GBytes* bytes =
      g_resource_lookup_data(pixmora_shell_resources_get_resource(), path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data, size);
  g_bytes_unref(bytes);
  return text;
}

// Where a thread waiting for the directory chooser gets its answer. The
// first answer wins; later ones (the dialog going away after its response,
// the window closing) are ignored.
struct ChooserWait {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<Result<std::string>> answer;  // guarded by mutex

  void complete(Result<std::string> value) {
    {
      std::lock_guard lock(mutex);
      if (answer) return;
      answer = std::move(value);
    }
    answered.notify_all();
  }
  Result<std::string> wait() {
    std::unique_lock lock(mutex);
    answered.wait(lock, [this] { return answer.has_value(); });
    return *answer;
  }
};

// One call from the page, on its own thread.
struct CallTask {
  std::atomic<bool> done = false;
  std::jthread thread;
};

Error windowClosed() { return Error("the window is closed"); }

// A resource's address for the log: data: addresses can be kilobytes long.
std::string shortAddress(const char* uri) {
  std::string address = uri ? uri : "";
  constexpr std::size_t kLimit = 160;
  if (address.size() > kLimit) address = address.substr(0, kLimit) + "...";
  return address;
}

}  // namespace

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
  bool activated = false;  // the window has been built
  Shell* owner = nullptr;  // the FrontEnd and Desktop handed to the hook; set by run()
  GtkWidget* window = nullptr;    // null once destroyed
  WebKitWebView* view = nullptr;  // owned by the window
  GObjectPtr<GtkCssProvider> windowStyle;
  bool pageReady = false;  // the current document's bridge said it is there
  std::string sending;     // the last delivery script; its buffer is reused
  std::list<CallTask> calls;

  std::mutex mutex;
  bool running = false;                       // guarded by mutex: the main loop takes work
  guint wakeSource = 0;                       // guarded by mutex: idle source draining the below
  std::vector<std::function<void()>> tasks;   // guarded by mutex: work for the main thread
  bridge::Batch outbox;                       // guarded by mutex: items for the page, in order
  bool delivering = false;                    // guarded by mutex: a delivery is being evaluated
  std::list<std::shared_ptr<ChooserWait>> choosers;  // guarded by mutex: threads in selectDirectory

  std::mutex startupMutex;
  std::condition_variable startupChanged;
  bool startupDone = false;  // guarded by startupMutex
  bool closing = false;      // guarded by startupMutex: no new calls start
  std::jthread startupThread;

  bool onMainThread() const { return std::this_thread::get_id() == mainThread.load(); }

  // --- Posting work to the main thread -------------------------------------

  // Needs `mutex` held. At idle priority: the window's own events and
  // WebKit's messages go first, and a burst of events meanwhile piles up
  // into fewer, larger deliveries.
  void wakeLocked() {
    if (wakeSource == 0) {
      wakeSource = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &Impl::drainThunk, this, nullptr);
    }
  }

  // Runs `task` on the main thread; false (and `task` dropped) when the
  // window is not running.
  bool post(std::function<void()> task) {
    std::lock_guard lock(mutex);
    if (!running) return false;
    tasks.push_back(std::move(task));
    wakeLocked();
    return true;
  }

  static gboolean drainThunk(gpointer data) {
    static_cast<Impl*>(data)->drain();
    return G_SOURCE_REMOVE;
  }

  void drain() {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mutex);
      wakeSource = 0;
      work.swap(tasks);
    }
    for (auto& task : work) task();
    deliver();
  }

  // --- Program to page ------------------------------------------------------

  // Adds to the outbox with `add` and makes sure a delivery follows.
  template <typename F>
  void enqueue(F add) {
    std::lock_guard lock(mutex);
    if (!running) return;
    add(outbox);
    if (!delivering) wakeLocked();
  }

  // Main thread: hands everything queued to the page in one script. While a
  // delivery is being evaluated, items wait: its completion comes back here
  // and sends all that arrived meanwhile together, so the batches grow with
  // the page's load instead of queueing up scripts.
  void deliver() {
    std::string& script = sending;
    {
      std::lock_guard lock(mutex);
      if (delivering || outbox.empty()) return;
      outbox.takeScript(script);
      // Without a document whose bridge reported, nobody listens and no
      // call can be waiting: the items are dropped.
      if (!pageReady || !view) return;
      delivering = true;
    }
    // WebKit copies the script before this returns; the buffer is reused.
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, "pixmora://bridge", nullptr,
                                        &Impl::deliveredThunk, this);
    // A burst's buffer is kept for the next one, but not a huge one.
    if (script.capacity() > kKeptScriptBytes) std::string().swap(script);
  }

  static void deliveredThunk(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    auto* impl = static_cast<Impl*>(data);
    if (error) {
      impl->logger.warning(std::string("bridge: a delivery to the page failed: ") + error->message);
      g_error_free(error);
    }
    {
      std::lock_guard lock(impl->mutex);
      impl->delivering = false;
    }
    impl->deliver();
  }

  // --- Page to program ------------------------------------------------------

  static void messageThunk(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    static_cast<Impl*>(data)->onMessage(text ? text : "");
    g_free(text);
  }

  void onMessage(std::string_view text) {
    auto message = bridge::parsePageMessage(text);
    if (!message) {
      logger.warning("bridge: " + message.error().message());
      return;
    }
    std::visit(
        [this](auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, bridge::Ready>) {
            pageReady = true;
            deliver();
          } else if constexpr (std::is_same_v<M, bridge::Call>) {
            startCall(std::move(m));
          } else if constexpr (std::is_same_v<M, bridge::Log>) {
            logger.log(m.level, m.message);
          } else if constexpr (std::is_same_v<M, bridge::Background>) {
            applyBackground(m.colour);
          } else if constexpr (std::is_same_v<M, bridge::Quit>) {
            closeWindow();
          }
        },
        *message);
  }

  // Main thread.
  void startCall(bridge::Call call) {
    std::erase_if(calls, [](const CallTask& task) { return task.done.load(); });
    CallTask& task = calls.emplace_back();
    task.thread = std::jthread([this, &task, call = std::move(call)] {
      if (waitForStartup()) {
        auto result = invoke(call.name, call.args);
        enqueue([&](bridge::Batch& batch) { batch.addReply(call.id, result); });
      }
      task.done = true;
    });
  }

  // False when the window closed before the hook returned.
  bool waitForStartup() {
    std::unique_lock lock(startupMutex);
    startupChanged.wait(lock, [this] { return startupDone || closing; });
    return !closing;
  }

  bridge::CallResult invoke(const std::string& name, const nlohmann::json& args) {
    if (!options.bound) return std::unexpected(Error("no operation named " + name));
    try {
      return options.bound(name, args);
    } catch (const std::exception& e) {
      return std::unexpected(Error(e.what()));
    } catch (...) {
      return std::unexpected(Error("the operation " + name + " failed"));
    }
  }

  // --- The window -----------------------------------------------------------

  void applyBackground(Colour colour) {
    if (!window) return;
    // The window is opaque: its own background takes the colour without
    // alpha, and shows through the web view wherever the view is not.
    char css[128];
    std::snprintf(css, sizeof css, "window.pixmora-window { background-color: rgb(%d, %d, %d); }",
                  colour.red, colour.green, colour.blue);
    gtk_css_provider_load_from_data(windowStyle.get(), css, -1, nullptr);
    GdkRGBA rgba{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
  }

  void closeWindow() {
    if (window) gtk_widget_destroy(window);
  }

  // The application holds on while the window lives; once it is gone, run()
  // goes on to shut down.
  static void destroyThunk(GtkWidget*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->window = nullptr;
    impl->view = nullptr;
  }

  // On the first start: the window, the page and the hook. On a later start
  // of the program (the application's single instance hears of it): the
  // window comes to the front, shown again if it was hidden.
  static void activateThunk(GtkApplication* application, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->activated) {
      if (impl->window) gtk_window_present(GTK_WINDOW(impl->window));
      return;
    }
    impl->activated = true;
    {
      std::lock_guard lock(impl->mutex);
      impl->running = true;
    }
    impl->buildWindow();
    gtk_application_add_window(application, GTK_WINDOW(impl->window));
    impl->startHook();
  }

  // The start-up hook, on a thread of its own; calls from the page wait for it.
  void startHook() {
    startupThread = std::jthread([this] {
      if (options.startup) options.startup(context, *owner, *owner);
      {
        std::lock_guard lock(startupMutex);
        startupDone = true;
      }
      startupChanged.notify_all();
    });
  }

  static gboolean contextMenuThunk(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                   gpointer) {
    return TRUE;  // no menu: it would offer reload, inspect and navigation
  }

  static gboolean decidePolicyThunk(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view address = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && page::isPageUri(address)) {
      webkit_policy_decision_use(decision);
    } else {
      impl->logger.warning("page: refused to open " + std::string(address));
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static void loadChangedThunk(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      // A new document: until its bridge reports, nobody listens.
      impl->pageReady = false;
    }
  }

  static gboolean loadFailedThunk(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data) {
    static_cast<Impl*>(data)->logger.error(std::string("page: could not load ") + (uri ? uri : "") +
                                           ": " + (error ? error->message : "unknown error"));
    return FALSE;
  }

  // Each file the page loads, so a missing script or font shows in the log.
  static void resourceStartedThunk(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                                   gpointer data) {
    g_signal_connect(resource, "finished", G_CALLBACK(&Impl::resourceFinishedThunk), data);
    g_signal_connect(resource, "failed", G_CALLBACK(&Impl::resourceFailedThunk), data);
  }

  static void resourceFinishedThunk(WebKitWebResource* resource, gpointer data) {
    WebKitURIResponse* response = webkit_web_resource_get_response(resource);
    guint status = response ? webkit_uri_response_get_status_code(response) : 0;
    const char* mime = response ? webkit_uri_response_get_mime_type(response) : nullptr;
    static_cast<Impl*>(data)->logger.debug("page: loaded " + shortAddress(webkit_web_resource_get_uri(resource)) +
                                           " (" + std::to_string(status) + " " + (mime ? mime : "") + ")");
  }

  static void resourceFailedThunk(WebKitWebResource* resource, GError* error, gpointer data) {
    static_cast<Impl*>(data)->logger.warning("page: could not load " +
                                             shortAddress(webkit_web_resource_get_uri(resource)) + ": " +
                                             (error ? error->message : "unknown error"));
  }

  static void schemeThunk(WebKitURISchemeRequest* request, gpointer data) {
    page::serve(request, static_cast<Impl*>(data)->options.pageRoot);
  }

  void setIcon() {
    if (options.icon.empty()) return;
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(options.icon.data()),
                                      options.icon.size(), &error) &&
              gdk_pixbuf_loader_close(loader.get(), &error);
    if (!ok) {
      logger.warning(std::string("window: the icon is not a picture: ") + (error ? error->message : ""));
      if (error) g_error_free(error);
      gdk_pixbuf_loader_close(loader.get(), nullptr);
      return;
    }
    gtk_window_set_icon(GTK_WINDOW(window), gdk_pixbuf_loader_get_pixbuf(loader.get()));
  }

  // --- Automation (only with WindowOptions::automation) --------------------

  // A WebDriver session asks for a browsing context to drive: it gets the
  // window's one view, which was made to be driven. A second request (a new
  // window from the driver) gets the same view: there is only this page.
  static WebKitWebView* automationViewThunk(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
  }

  static void automationStartedThunk(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->options.title.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::automationViewThunk), impl);
    impl->logger.info("window: a WebDriver session drives the page");
  }

  // Called before the view is made: the view must be built as one that
  // automation may drive, which the returned flag says.
  bool allowAutomation(WebKitWebContext* web) {
    if (!options.automation) return false;
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(&Impl::automationStartedThunk), this);
    return true;
  }

  void buildWindow() {
    GObjectPtr<WebKitWebContext> web(webkit_web_context_new_ephemeral());
    const gboolean driven = allowAutomation(web.get());
    webkit_web_context_set_cache_model(web.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web.get(), page::kScheme, &Impl::schemeThunk, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, page::kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page::kScheme);

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    g_signal_connect(content.get(), (std::string("script-message-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(&Impl::messageThunk), this);
    webkit_user_content_manager_register_script_message_handler(content.get(), kMessageHandler);
    std::string bridgeScript = resourceText("/com/pixmora/exporter/shell/bridge.js");
    WebKitUserScript* script = webkit_user_script_new(
        bridgeScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);

    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web.get(), "user-content-manager",
                                        content.get(), "settings", settings.get(), "is-controlled-by-automation",
                                        driven, nullptr));
    g_signal_connect(view, "context-menu", G_CALLBACK(&Impl::contextMenuThunk), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::decidePolicyThunk), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::loadChangedThunk), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(&Impl::loadFailedThunk), this);
    g_signal_connect(view, "resource-load-started", G_CALLBACK(&Impl::resourceStartedThunk), this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_style_context_add_class(gtk_widget_get_style_context(window), "pixmora-window");
    windowStyle.reset(gtk_css_provider_new());
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(windowStyle.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    setIcon();
    g_signal_connect(window, "destroy", G_CALLBACK(&Impl::destroyThunk), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    applyBackground(options.background);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, page::kStartUri);
  }

  // --- Directory chooser (main thread) --------------------------------------

  static void chooserResponseThunk(GtkDialog* dialog, gint response, gpointer data) {
    auto* wait = static_cast<ChooserWait*>(data);
    std::string path;
    if (response == GTK_RESPONSE_ACCEPT) {
      char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      if (chosen) path = chosen;
      g_free(chosen);
    }
    wait->complete(std::move(path));
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }

  static void chooserDestroyThunk(GtkWidget*, gpointer data) {
    static_cast<ChooserWait*>(data)->complete(std::string());
  }

  void openChooser(const std::shared_ptr<ChooserWait>& wait) {
    if (!window) {
      wait->complete(std::unexpected(windowClosed()));
      return;
    }
    GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, GTK_WINDOW(window),
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_show_hidden(GTK_FILE_CHOOSER(dialog), FALSE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // The dialog holds the waiter alive until it is gone.
    auto* held = new std::shared_ptr<ChooserWait>(wait);
    g_signal_connect(dialog, "response", G_CALLBACK(&Impl::chooserResponseThunk), held->get());
    g_signal_connect(dialog, "destroy", G_CALLBACK(&Impl::chooserDestroyThunk), held->get());
    g_object_set_data_full(G_OBJECT(dialog), "pixmora-wait", held,
                           [](gpointer p) { delete static_cast<std::shared_ptr<ChooserWait>*>(p); });
    gtk_window_present(GTK_WINDOW(dialog));
  }

  // --- Shutdown -------------------------------------------------------------

  void shutDown() {
    std::list<std::shared_ptr<ChooserWait>> waiting;
    {
      std::lock_guard lock(mutex);
      running = false;
      if (wakeSource != 0) g_source_remove(wakeSource);
      wakeSource = 0;
      tasks.clear();
      outbox.takeScript(sending);
      waiting.swap(choosers);
    }
    for (auto& wait : waiting) wait->complete(std::unexpected(windowClosed()));
    {
      std::lock_guard lock(startupMutex);
      closing = true;
    }
    startupChanged.notify_all();
    context.cancel();
    calls.clear();  // joins every call thread
    if (startupThread.joinable()) startupThread.join();
    windowStyle.reset();
  }
};

Shell::Shell(WindowOptions options, Logger& logger)
    : impl_(std::make_unique<Impl>(std::move(options), logger)) {}

Shell::~Shell() = default;

Result<void> Shell::run() {
  Impl& impl = *impl_;
  if (impl.hasRun) return std::unexpected(Error("the window has already run"));
  impl.hasRun = true;
  impl.owner = this;
  const std::string& id = impl.options.applicationId;
  // GDK names the window's class after the program when it starts; the
  // desktop matches the window to its entry by that class.
  if (!id.empty()) g_set_prgname(id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(Error("could not open the display"));
  impl.mainThread = std::this_thread::get_id();
  // With an id, GApplication makes the first start the primary instance on
  // the session bus and turns later ones into an "activate" sent to it;
  // without a reachable bus it carries on as an instance of its own.
  GObjectPtr<GtkApplication> application(gtk_application_new(
      id.empty() ? nullptr : id.c_str(), id.empty() ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS));
  g_signal_connect(application.get(), "activate", G_CALLBACK(&Impl::activateThunk), &impl);
  g_application_run(G_APPLICATION(application.get()), 0, nullptr);
  // The window is gone: give up the id on the session bus before waiting for
  // the threads, so that a start meanwhile opens a window of its own instead
  // of asking this one.
  application.reset();
  impl.shutDown();
  return {};
}

void Shell::emit(std::string_view name, std::vector<nlohmann::ordered_json> args) {
  impl_->enqueue([&](bridge::Batch& batch) { batch.addEvent(name, args); });
}

Result<std::string> Shell::selectDirectory() {
  Impl& impl = *impl_;
  auto wait = std::make_shared<ChooserWait>();
  {
    std::lock_guard lock(impl.mutex);
    if (!impl.running) return std::unexpected(windowClosed());
    if (impl.onMainThread()) {
      return std::unexpected(Error("the directory chooser cannot wait on the window's own thread"));
    }
    impl.choosers.push_back(wait);
    impl.tasks.push_back([&impl, wait] { impl.openChooser(wait); });
    impl.wakeLocked();
  }
  Result<std::string> answer = wait->wait();
  std::lock_guard lock(impl.mutex);
  impl.choosers.remove(wait);
  return answer;
}

void Shell::log(LogLevel level, std::string_view message) { impl_->logger.log(level, message); }

void Shell::OpenURL(const std::string& url) { impl_->browser->OpenURL(url); }

void Shell::HideWindow() {
  impl_->post([impl = impl_.get()] {
    if (impl->window) gtk_widget_hide(impl->window);
  });
}

void Shell::ShowWindow() {
  impl_->post([impl = impl_.get()] {
    if (!impl->window) return;
    gtk_widget_show(impl->window);
    gtk_window_present(GTK_WINDOW(impl->window));
  });
}

Result<void> Shell::OpenFolder(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    Error failed(error != nullptr ? error->message : "not an absolute path: " + path);
    g_clear_error(&error);
    return std::unexpected(failed);
  }
  gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!launched) {
    Error failed(error != nullptr ? error->message : "could not show " + path);
    g_clear_error(&error);
    return std::unexpected(failed);
  }
  return {};
}

void Shell::quit() {
  impl_->post([impl = impl_.get()] { impl->closeWindow(); });
}

std::string Shell::builtinIcon() { return resourceText("/com/pixmora/exporter/shell/icon.png"); }

}  // namespace pixmora
