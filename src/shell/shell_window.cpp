// The window: the GTK window and its WebKit view, built on activation; the
// page's scheme, what the view may open, its load log, the icon, the
// background, and the WebDriver hook-up under --automation.
#include <cstdio>

#include "shell/page_scheme.h"
#include "shell/shell_impl.h"

namespace pixmora {

namespace {

// The name the page's bridge script posts its messages under.
constexpr const char* kMessageHandler = "pixmora";

// A resource's address for the log: data: addresses can be kilobytes long.
std::string shortAddress(const char* uri) {
  std::string address = uri ? uri : "";
  constexpr std::size_t kLimit = 160;
  if (address.size() > kLimit) address = address.substr(0, kLimit) + "...";
  return address;
}

}  // namespace

void Shell::Impl::applyBackground(Colour colour) {
  if (!window) return;
  // The window is opaque: its own background takes the colour without
  // alpha, and shows through the web view wherever the view is not.
  char css[128];
  std::snprintf(css, sizeof css, "window.pixmora-window { background-color: rgb(%d, %d, %d); }", colour.red,
                colour.green, colour.blue);
  gtk_css_provider_load_from_data(windowStyle.get(), css, -1, nullptr);
  GdkRGBA rgba{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha / 255.0};
  webkit_web_view_set_background_color(view, &rgba);
}

void Shell::Impl::closeWindow() {
  if (window) gtk_widget_destroy(window);
}

// The application holds on while the window lives; once it is gone, run()
// goes on to shut down.
void Shell::Impl::destroyThunk(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->window = nullptr;
  impl->view = nullptr;
}

// On the first start: the window, the page and the hook. On a later start
// of the program (the application's single instance hears of it): the
// window comes to the front, shown again if it was hidden.
void Shell::Impl::activateThunk(GtkApplication* application, gpointer data) {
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

gboolean Shell::Impl::contextMenuThunk(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no menu: it would offer reload, inspect and navigation
}

gboolean Shell::Impl::decidePolicyThunk(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer data) {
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

void Shell::Impl::loadChangedThunk(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    // A new document: until its bridge reports, nobody listens.
    impl->pageReady = false;
  }
}

gboolean Shell::Impl::loadFailedThunk(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data) {
  static_cast<Impl*>(data)->logger.error(std::string("page: could not load ") + (uri ? uri : "") + ": " +
                                         (error ? error->message : "unknown error"));
  return FALSE;
}

// Each file the page loads, so a missing script or font shows in the log.
void Shell::Impl::resourceStartedThunk(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
  g_signal_connect(resource, "finished", G_CALLBACK(&Impl::resourceFinishedThunk), data);
  g_signal_connect(resource, "failed", G_CALLBACK(&Impl::resourceFailedThunk), data);
}

void Shell::Impl::resourceFinishedThunk(WebKitWebResource* resource, gpointer data) {
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  guint status = response ? webkit_uri_response_get_status_code(response) : 0;
  const char* mime = response ? webkit_uri_response_get_mime_type(response) : nullptr;
  static_cast<Impl*>(data)->logger.debug("page: loaded " + shortAddress(webkit_web_resource_get_uri(resource)) + " (" +
                                         std::to_string(status) + " " + (mime ? mime : "") + ")");
}

void Shell::Impl::resourceFailedThunk(WebKitWebResource* resource, GError* error, gpointer data) {
  static_cast<Impl*>(data)->logger.warning("page: could not load " +
                                           shortAddress(webkit_web_resource_get_uri(resource)) + ": " +
                                           (error ? error->message : "unknown error"));
}

void Shell::Impl::schemeThunk(WebKitURISchemeRequest* request, gpointer data) {
  page::serve(request, static_cast<Impl*>(data)->options.pageRoot);
}

void Shell::Impl::setIcon() {
  if (options.icon.empty()) return;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  g_autoptr(GError) error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(options.icon.data()),
                                    options.icon.size(), &error) &&
            gdk_pixbuf_loader_close(loader.get(), &error);
  if (!ok) {
    logger.warning(std::string("window: the icon is not a picture: ") + (error ? error->message : ""));
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return;
  }
  gtk_window_set_icon(GTK_WINDOW(window), gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

// A WebDriver session asks for a browsing context to drive: it gets the
// window's one view, which was made to be driven. A second request (a new
// window from the driver) gets the same view: there is only this page.
WebKitWebView* Shell::Impl::automationViewThunk(WebKitAutomationSession*, gpointer data) {
  return static_cast<Impl*>(data)->view;
}

void Shell::Impl::automationStartedThunk(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->options.title.c_str());
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::automationViewThunk), impl);
  impl->logger.info("window: a WebDriver session drives the page");
}

// Called before the view is made: the view must be built as one that
// automation may drive, which the returned flag says.
bool Shell::Impl::allowAutomation(WebKitWebContext* web) {
  if (!options.automation) return false;
  webkit_web_context_set_automation_allowed(web, TRUE);
  g_signal_connect(web, "automation-started", G_CALLBACK(&Impl::automationStartedThunk), this);
  return true;
}

void Shell::Impl::buildWindow() {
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
  g_autoptr(WebKitUserScript) script =
      webkit_user_script_new(bridgeScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web.get(), "user-content-manager",
                                      content.get(), "settings", settings.get(), "is-controlled-by-automation", driven,
                                      nullptr));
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

}  // namespace pixmora
