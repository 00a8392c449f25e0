// The Shell's own members: run() (the application, the window's life and
// the shutdown after it), and the FrontEnd and Desktop members that other
// threads call, each handing its work to the main thread.
#include "shell/shell.h"

#include <gio/gio.h>

#include <utility>

#include "app/status_json.h"
#include "shell/shell_impl.h"

extern "C" GResource* pixmora_shell_resources_get_resource(void);

namespace pixmora {
namespace {

// The application's action that brings the window forward.
constexpr const char* kPresentAction = "present-window";

}  // namespace

std::string resourceText(const char* path) {
  g_autoptr(GBytes) bytes =
      g_resource_lookup_data(pixmora_shell_resources_get_resource(), path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return std::string(data, size);
}

void Shell::Impl::shutDown() {
  std::list<std::shared_ptr<FolderChooser::Wait>> waiting;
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

Shell::Shell(WindowOptions options, Logger& logger) : impl_(std::make_unique<Impl>(std::move(options), logger)) {}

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
  // The default action of the desktop notifications: the window comes forward.
  GObjectPtr<GSimpleAction> present(g_simple_action_new(kPresentAction, nullptr));
  g_signal_connect(present.get(), "activate", G_CALLBACK(&Impl::presentWindowThunk), &impl);
  g_action_map_add_action(G_ACTION_MAP(application.get()), G_ACTION(present.get()));
  impl.application = application.get();
  g_application_run(G_APPLICATION(application.get()), 0, nullptr);
  impl.application = nullptr;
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

void Shell::showStatus(const Status& record) {
  emit("stats", {statusJson(record)});
  if (auto notice = runNotice(record)) {
    impl_->post([impl = impl_.get(), notice = std::move(*notice)] { impl->noticeUnlessInFront(notice); });
  }
}

void Shell::Impl::noticeUnlessInFront(const RunNotice& notice) {
  if (window == nullptr || application == nullptr || gtk_window_is_active(GTK_WINDOW(window))) return;
  // Without an id (a driven start) or a bus, the desktop cannot tell whose notice it is.
  if (g_application_get_application_id(G_APPLICATION(application)) == nullptr ||
      !g_application_get_is_registered(G_APPLICATION(application))) {
    logger.debug("no application on the session bus: the desktop notice \"" + notice.text() + "\" is not sent");
    return;
  }
  GObjectPtr<GNotification> notification(g_notification_new(notice.title.c_str()));
  g_notification_set_body(notification.get(), notice.body.c_str());
  g_notification_set_default_action(notification.get(), (std::string("app.") + kPresentAction).c_str());
  // One notice at a time: a newer run's replaces the last one's.
  g_application_send_notification(G_APPLICATION(application), "run-ended", notification.get());
}

void Shell::Impl::presentWindowThunk(GSimpleAction*, GVariant*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->window == nullptr) return;
  gtk_widget_show(impl->window);
  gtk_window_present(GTK_WINDOW(impl->window));
}

Result<std::string> Shell::selectDirectory() {
  Impl& impl = *impl_;
  auto wait = std::make_shared<FolderChooser::Wait>();
  {
    std::lock_guard lock(impl.mutex);
    if (!impl.running) return std::unexpected(windowClosed());
    if (impl.onMainThread()) {
      return std::unexpected(Error("the directory chooser cannot wait on the window's own thread"));
    }
    impl.choosers.push_back(wait);
    impl.tasks.push_back([&impl, wait] {
      if (impl.window) {
        FolderChooser::open(GTK_WINDOW(impl.window), wait);
      } else {
        wait->complete(std::unexpected(windowClosed()));
      }
    });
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
  g_autoptr(GError) error = nullptr;
  g_autofree gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    return std::unexpected(Error(error != nullptr ? error->message : "not an absolute path: " + path));
  }
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    return std::unexpected(Error(error != nullptr ? error->message : "could not show " + path));
  }
  return {};
}

void Shell::quit() {
  impl_->post([impl = impl_.get()] { impl->closeWindow(); });
}

std::string Shell::builtinIcon() { return resourceText("/com/pixmora/exporter/shell/icon.png"); }

}  // namespace pixmora
