// The real window under a display (Xvfb in CTest): opens a Shell, lets a page
// drive the bridge, looks at the window from outside with the X tools and
// keeps screenshots in $PIXMORA_ARTEFACTS.
#include <arpa/inet.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/page_scheme.h"
#include "shell/shell.h"
#include "support/notification_recorder.h"
#include "support/temp_dir.h"

// From gdk/gdkx.h, whose X11 macros (None, Status) would clash with
// GoogleTest's names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace pixmora {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Pixmora Exporter";
constexpr Colour kStartColour{31, 200, 98, 1};

std::filesystem::path artefactDir() {
  const char* dir = std::getenv("PIXMORA_ARTEFACTS");
  std::filesystem::path path = dir && *dir ? dir : std::filesystem::temp_directory_path() / "pixmora-artefacts";
  std::filesystem::create_directories(path);
  return path;
}

WindowOptions exporterWindow() {
  WindowOptions options;
  options.title = kTitle;
  options.width = 512;
  options.height = 768;
  options.background = kStartColour;
  options.icon = Shell::builtinIcon();
  return options;
}

// Runs a program and gives its standard output; nothing when it failed.
std::optional<std::string> output(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  char* out = nullptr;
  int status = 0;
  bool ok = g_spawn_sync(nullptr, args.data(), nullptr,
                         static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                         &out, nullptr, &status, nullptr);
  std::string text = out ? out : "";
  g_free(out);
  if (!ok || !g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  return text;
}

std::optional<long> field(const std::string& text, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(name + R"(:\s*(-?\d+))"))) return std::nullopt;
  return std::stol(match[1]);
}

// The window as the X server sees it, with a screenshot of the screen.
struct WindowLook {
  bool found = false;
  long x = 0, y = 0, width = 0, height = 0;
  std::string icon;  // the window's icon as GTK holds it: "512x512", or ""
  std::filesystem::path screenshot;
  std::optional<Colour> pixel;  // at `probe` inside the window
};

std::optional<Colour> pixelAt(const std::filesystem::path& png, long x, long y) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!image) return std::nullopt;
  std::optional<Colour> colour;
  if (x >= 0 && y >= 0 && x < gdk_pixbuf_get_width(image) && y < gdk_pixbuf_get_height(image)) {
    const guchar* p =
        gdk_pixbuf_read_pixels(image) + y * gdk_pixbuf_get_rowstride(image) + x * gdk_pixbuf_get_n_channels(image);
    colour = Colour{p[0], p[1], p[2], 255};
  }
  g_object_unref(image);
  return colour;
}

// Runs `f` on the GTK main thread and waits for its answer: the test looks
// into the window in-process where the X server cannot tell.
template <typename F>
auto onMainThread(F f) -> decltype(f()) {
  using T = decltype(f());
  struct Ask {
    F f;
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> answer;  // guarded by mutex
  } ask{std::move(f), {}, {}, {}};
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* a = static_cast<Ask*>(data);
        T value = a->f();
        {
          std::lock_guard lock(a->mutex);
          a->answer = std::move(value);
        }
        a->done.notify_all();
        return G_SOURCE_REMOVE;
      },
      &ask);
  std::unique_lock lock(ask.mutex);
  ask.done.wait(lock, [&] { return ask.answer.has_value(); });
  return std::move(*ask.answer);
}

// The window titled kTitle, or null; on the GTK main thread only.
GtkWindow* titledWindow() {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
    if (title && std::string(title) == kTitle) found = GTK_WINDOW(w->data);
  }
  g_list_free(windows);
  return found;
}

// The icon of the titled window (without a window manager GTK does not
// publish it to the X server): "512x512", or "" when it has none.
std::string iconOfWindow() {
  return onMainThread([] {
    GtkWindow* window = titledWindow();
    GdkPixbuf* pixbuf = window ? gtk_window_get_icon(window) : nullptr;
    if (!pixbuf) return std::string();
    return std::to_string(gdk_pixbuf_get_width(pixbuf)) + "x" + std::to_string(gdk_pixbuf_get_height(pixbuf));
  });
}

// Keeps the GTK main thread busy from construction (once it is held) to
// destruction, so that work for it piles up meanwhile.
class MainThreadHold {
 public:
  MainThreadHold() {
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<MainThreadHold*>(data);
          std::unique_lock lock(self->mutex_);
          self->held_ = true;
          self->changed_.notify_all();
          self->changed_.wait(lock, [self] { return self->released_; });
          self->done_ = true;
          self->changed_.notify_all();
          return G_SOURCE_REMOVE;
        },
        this);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  ~MainThreadHold() {
    std::unique_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;      // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
  bool done_ = false;      // guarded by mutex_
};

// How many popup windows (menus) are on screen.
int mappedPopups() {
  return onMainThread([] {
    int popups = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      if (gtk_window_get_window_type(GTK_WINDOW(w->data)) == GTK_WINDOW_POPUP &&
          gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
        ++popups;
      }
    }
    g_list_free(windows);
    return popups;
  });
}

// The open folder chooser: its X window and the text of its focused entry.
struct ChooserState {
  unsigned long xid = 0;
  std::string title;
  std::string entry;
  bool modal = false;
  bool foldersOnly = false;
  bool showsHidden = true;
};

std::optional<ChooserState> openChooser() {
  return onMainThread([] {
    std::optional<ChooserState> state;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_mapped(GTK_WIDGET(w->data))) continue;
      GtkWindow* dialog = GTK_WINDOW(w->data);
      state.emplace();
      state->xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(dialog)));
      const char* title = gtk_window_get_title(dialog);
      state->title = title ? title : "";
      GtkWidget* focus = gtk_window_get_focus(dialog);
      if (focus && GTK_IS_ENTRY(focus)) state->entry = gtk_entry_get_text(GTK_ENTRY(focus));
      state->modal = gtk_window_get_modal(dialog);
      state->foldersOnly =
          gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
      state->showsHidden = gtk_file_chooser_get_show_hidden(GTK_FILE_CHOOSER(dialog));
    }
    g_list_free(windows);
    return state;
  });
}

WindowLook lookAtWindow(const std::string& shotName, long probeX, long probeY) {
  WindowLook look;
  auto info = output({"xwininfo", "-name", kTitle});
  if (!info) return look;
  auto x = field(*info, "Absolute upper-left X");
  auto y = field(*info, "Absolute upper-left Y");
  auto width = field(*info, "Width");
  auto height = field(*info, "Height");
  if (!x || !y || !width || !height) return look;
  look = {true, *x, *y, *width, *height};
  look.icon = iconOfWindow();
  look.screenshot = artefactDir() / (shotName + ".png");
  if (output({"import", "-window", "root", look.screenshot.string()})) {
    look.pixel = pixelAt(look.screenshot, look.x + probeX, look.y + probeY);
  }
  return look;
}

// Polls `done` until true or the time is up; for waiting on a window we do
// not drive, never for asserting speed.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The page's compiled-in files whose names end in `suffix`.
std::vector<std::string> pageFiles(const std::string& suffix, const std::string& dir = "/com/pixmora/exporter/page/") {
  std::vector<std::string> found;
  char** names = g_resources_enumerate_children(dir.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  for (char** name = names; name && *name; ++name) {
    std::string entry = dir + *name;
    if (entry.ends_with("/")) {
      auto inner = pageFiles(suffix, entry);
      found.insert(found.end(), inner.begin(), inner.end());
    } else if (entry.ends_with(suffix)) {
      found.push_back(entry);
    }
  }
  g_strfreev(names);
  return found;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A TCP listener on 127.0.0.1 that only counts who connects.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (client >= 0) {
            ++connections_;
            ::close(client);
          }
        }
      }
    });
  }
  ~CountingListener() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_ = 0;
  std::jthread thread_;
};

// Ends the window if the page never finishes, so a broken page fails the
// test instead of hanging it.
class Watchdog {
 public:
  Watchdog(Shell& shell, std::chrono::seconds limit)
      : thread_([this, &shell, limit] {
          std::unique_lock lock(mutex_);
          if (!changed_.wait_for(lock, limit, [this] { return stopped_; })) {
            fired_ = true;
            shell.quit();
          }
        }) {}
  ~Watchdog() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;  // guarded by mutex_
  bool fired_ = false;    // guarded by mutex_
  std::jthread thread_;
};

// ---------------------------------------------------------------------------

constexpr int kBurst = 10000;

// What a test page hands back with its "Report" call: the last argument.
class PageReport {
 public:
  void set(json value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  std::optional<json> get() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::optional<json> value_;  // guarded by mutex_
};

class SmokeOperations {
 public:
  explicit SmokeOperations(int listenerPort) : port_(listenerPort) {}

  Shell* shell = nullptr;  // set before the window runs
  PageReport reported;
  std::atomic<bool> startupDone = false;
  std::atomic<int> callsBeforeStartup = 0;

  bridge::CallResult call(std::string_view name, const json& args) {
    if (!startupDone) ++callsBeforeStartup;
    if (name == "Echo") return args;
    if (name == "Fail") return std::unexpected(Error("boom"));
    if (name == "Nothing") return std::nullopt;
    if (name == "BurstSize") return json(kBurst);
    if (name == "ListenerPort") return json(port_);
    if (name == "Burst") {
      // Two senders at once: each one's events must arrive in its order.
      // The window's thread is held while they send, so every event is
      // waiting when it comes back: they must reach the page in one go.
      MainThreadHold hold;
      {
        std::vector<std::jthread> senders;
        for (int t = 0; t < 2; ++t) {
          senders.emplace_back([this, t] {
            for (int i = 0; i < kBurst / 2; ++i) shell->emit("tick", {json{{"thread", t}, {"seq", i}}});
          });
        }
      }
      return std::nullopt;
    }
    if (name == "Window") {
      std::string label = args.at(0).get<std::string>();
      // The page is transparent above its bottom strip: the probe sees the
      // window's own colour.
      WindowLook look;
      Colour expected = label == "before" ? Colour{31, 200, 98, 255} : Colour{10, 20, 200, 255};
      // The window repaints on its own clock; give it a few looks.
      eventually(
          [&] {
            look = lookAtWindow("shell_smoke_bridge_" + label, 256, 300);
            return look.pixel == expected;
          },
          20s);
      std::lock_guard lock(mutex_);
      windows_[label] = look;
      return json(label);
    }
    if (name == "RightClick") {
      auto info = output({"xwininfo", "-name", kTitle});
      auto x = info ? field(*info, "Absolute upper-left X") : std::nullopt;
      auto y = info ? field(*info, "Absolute upper-left Y") : std::nullopt;
      if (!x || !y) return std::unexpected(Error("no window to click on"));
      output({"xdotool", "mousemove", std::to_string(*x + 256), std::to_string(*y + 300), "click", "3"});
      // A menu would be a popup window of its own; give it time to show.
      std::this_thread::sleep_for(1s);
      return json{{"popups", mappedPopups()}};
    }
    if (name == "Stats") {
      // As App's forwarder hands them over: a record in progress, then the
      // failure that ends the run.
      shell->showStatus(Status{.Stage = RunStage::Downloading,
                               .DownloadedFiles = 3,
                               .TotalFiles = 10,
                               .DownloadedBytes = 5'000'000'000,
                               .TotalBytes = 9'000'000'000});
      shell->showStatus(Status{.Stage = RunStage::Failed, .Error = "could not download file: \"a\\b\" é"});
      return std::nullopt;
    }
    if (name == "Report") {
      reported.set(args.at(0));
      return std::nullopt;
    }
    return std::unexpected(Error("no operation named " + std::string(name)));
  }

  std::optional<WindowLook> window(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }

 private:
  int port_;
  std::mutex mutex_;
  std::map<std::string, WindowLook> windows_;  // guarded by mutex_
};

TEST(ShellSmoke, BridgeCarriesCallsRepliesAndEventsBothWays) {
  testing::TempDir dir;
  Logger logger((dir / "smoke.log").string(), LogLevel::Trace);
  CountingListener listener;
  SmokeOperations operations(listener.port());

  WindowOptions options = exporterWindow();
  options.pageRoot = "/com/pixmora/exporter/smoke";
  options.bound = [&](std::string_view name, const json& args) { return operations.call(name, args); };
  options.startup = [&](const Context& ctx, FrontEnd&, Desktop&) {
    // Before any page listens: must reach no listener.
    operations.shell->emit("tick", {json{{"thread", "startup"}, {"seq", 0}}});
    // Hold the start-up until the page's script is loaded, so its first
    // calls arrive while the hook is still running and must wait.
    eventually([&] { return readFile(dir / "smoke.log").find("smoke.js (200") != std::string::npos; }, 30s);
    ctx.sleepFor(300ms);
    operations.startupDone = true;
  };
  Shell shell(std::move(options), logger);
  operations.shell = &shell;
  Watchdog watchdog(shell, 180s);
  auto ran = shell.run();
  watchdog.stop();
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  ASSERT_FALSE(watchdog.fired()) << "the page never reported; log:\n" << readFile(dir / "smoke.log");

  auto report = operations.reported.get();
  ASSERT_TRUE(report.has_value());
  const json& r = *report;
  ASSERT_FALSE(r.contains("failure")) << r["failure"];
  std::string log = readFile(dir / "smoke.log");
  SCOPED_TRACE("log:\n" + log);
  SCOPED_TRACE(r.dump(2));

  // The page came from the compiled-in files, as a module with its style sheet.
  EXPECT_EQ(r["moduleUrl"], "pixmora://app/smoke.js");
  EXPECT_EQ(r["characterSet"], "UTF-8");
  EXPECT_EQ(r["probeText"], "Bridge smoke test — ünïcödé");
  EXPECT_EQ(r["probeColour"], "rgb(12, 34, 56)");
  EXPECT_EQ(r["bridgeFrozen"], true);
  EXPECT_EQ(r["bridgeReplaceable"], false);
  // Made without automation, the page is not one a WebDriver session drives.
  EXPECT_EQ(r["webdriver"], false);

  // Calls: values both ways, a rejection as a plain string, undefined.
  EXPECT_EQ(r["echo"], json::parse(R"([1, "two", {"three": [3]}, "line\u2028separator", "</script>\"'\\", null])"));
  EXPECT_EQ(r["fail"], json::parse(R"({"type": "string", "value": "boom"})"));
  EXPECT_EQ(r["nothing"], "undefined");
  EXPECT_EQ(r["unknown"], json::parse(R"({"error": "no operation named NoSuchOperation"})"));
  EXPECT_EQ(r["concurrent"], json::parse("[[1], [2], [3], [4], [5]]"));
  EXPECT_EQ(operations.callsBeforeStartup, 0);

  // Events: all of them, each sender's in order, in one delivery as they
  // were all waiting; the event sent before the page listened reached nobody.
  EXPECT_EQ(r["events"]["count"], kBurst);
  EXPECT_EQ(r["events"]["ordered"], true);
  EXPECT_EQ(r["events"]["threads"], 2);
  EXPECT_EQ(r["events"]["ended"], 0);
  EXPECT_EQ(r["events"]["deliveries"], 1);
  // Progress records as "stats" events: the record's JSON, keys in order.
  EXPECT_EQ(r["stats"], json::array({R"({"stage":"downloading","error":"","downloadedFiles":3,"totalFiles":10,)"
                                     R"("downloadedBytes":5000000000,"totalBytes":9000000000,"bytesPerSecond":0,)"
                                     R"("secondsLeft":null})",
                                     R"({"stage":"failed","error":"could not download file: \"a\\b\" é",)"
                                     R"("downloadedFiles":0,"totalFiles":0,"downloadedBytes":0,"totalBytes":0})"}));

  // No way out to the network, by fetch, image or navigation.
  EXPECT_TRUE(r["fetchHttp"].contains("error"));
  EXPECT_TRUE(r["fetchHttps"].contains("error"));
  EXPECT_EQ(r["image"], "refused");
  EXPECT_EQ(r["stayed"], true);
  EXPECT_EQ(listener.connections(), 0);

  // No context menu: the click reached the page, no menu opened.
  EXPECT_EQ(r["contextMenuEvents"], 1);
  EXPECT_EQ(r["rightClick"], (json{{"popups", 0}}));

  // The window from outside: title, size, icon, and its colour behind the
  // page: the start colour (alpha 1 still shows it), then the page's.
  for (const char* label : {"before", "after"}) {
    auto look = operations.window(label);
    ASSERT_TRUE(look.has_value()) << label;
    ASSERT_TRUE(look->found) << "no window named " << kTitle;
    EXPECT_EQ(look->width, 512);
    EXPECT_EQ(look->height, 768);
    EXPECT_EQ(look->icon, "512x512");
    EXPECT_TRUE(std::filesystem::exists(look->screenshot)) << look->screenshot;
  }
  EXPECT_EQ(operations.window("before")->pixel, (Colour{31, 200, 98, 255}));
  EXPECT_EQ(operations.window("after")->pixel, (Colour{10, 20, 200, 255}));

  // The page's log line went through; the refused navigation was noted.
  EXPECT_NE(log.find("ERROR | page says: done\n"), std::string::npos) << log;
  EXPECT_NE(
      log.find("WARN  | page: refused to open http://127.0.0.1:" + std::to_string(listener.port()) + "/navigate\n"),
      std::string::npos)
      << log;
}

// ---------------------------------------------------------------------------

// Answers the chooser page's calls by driving the dialog from outside, as a
// person would: the location entry (Ctrl+L), the path typed, Return; or
// Escape. With no window manager, keys go to the window given focus.
class ChooserOperations {
 public:
  explicit ChooserOperations(std::string folder) : folder_(std::move(folder)) {}

  FrontEnd* front = nullptr;
  Desktop* desktop = nullptr;
  Shell* shell = nullptr;
  std::optional<Context> context;
  PageReport reported;
  std::atomic<bool> sawCancel = false;

  bridge::CallResult call(std::string_view name, const json& args) {
    if (name == "CloseWhileRunning") {
      // Still running when the window closes: the context ends it.
      shell->quit();
      if (!context->sleepFor(std::chrono::hours(1))) sawCancel = true;
      return std::nullopt;
    }
    if (name == "Choose") {
      bool pick = args.at(0) == "pick";
      std::jthread driver([this, pick] { pick ? type(folder_) : cancel(); });
      auto answer = front->selectDirectory();
      driver.join();
      if (!answer) return std::unexpected(answer.error());
      return json(*answer);
    }
    if (name == "OpenBrowser") {
      desktop->OpenURL(args.at(0).get<std::string>());
      return std::nullopt;
    }
    if (name == "HideAndShow") {
      desktop->HideWindow();
      bool hidden = eventually([] { return mapState() == "IsUnMapped"; }, 20s);
      desktop->ShowWindow();
      bool shown = eventually([] { return mapState() == "IsViewable"; }, 20s);
      return json{{"hidden", hidden}, {"shown", shown}};
    }
    if (name == "Report") {
      reported.set(args.at(0));
      return std::nullopt;
    }
    return std::unexpected(Error("no operation named " + std::string(name)));
  }

  std::optional<ChooserState> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  static std::string mapState() {
    auto info = output({"xwininfo", "-name", kTitle});
    std::smatch match;
    if (!info || !std::regex_search(*info, match, std::regex(R"(Map State:\s*(\S+))"))) return "";
    return match[1];
  }

  std::optional<ChooserState> waitForDialog() {
    std::optional<ChooserState> state;
    eventually([&] { return (state = openChooser()).has_value(); }, 30s);
    if (state) {
      std::lock_guard lock(mutex_);
      seen_ = state;
      output({"xdotool", "windowfocus", "--sync", std::to_string(state->xid)});
    }
    return state;
  }

  void type(const std::string& path) {
    if (!waitForDialog()) return;
    // The chooser opens on "Recent", where a typed location cannot be
    // chosen: go home first (Alt+Home), then type into the location entry.
    // The first keys can race the entry's appearance: type with a delay,
    // read the entry back, and start over when it does not match.
    for (int attempt = 0; attempt < 5; ++attempt) {
      output({"xdotool", "key", "--delay", "100", "alt+Home"});
      std::this_thread::sleep_for(300ms);
      output({"xdotool", "key", "--delay", "100", "ctrl+l"});
      std::this_thread::sleep_for(300ms);
      output({"xdotool", "key", "--delay", "50", "ctrl+a", "BackSpace"});
      output({"xdotool", "type", "--delay", "60", path});
      // GTK completes a folder's name with a slash.
      if (eventually(
              [&] {
                auto state = openChooser();
                return state && (state->entry == path || state->entry == path + "/");
              },
              3s)) {
        break;
      }
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      output({"xdotool", "key", "Return"});
      if (eventually([] { return !openChooser().has_value(); }, 10s)) break;
    }
  }

  void cancel() {
    if (!waitForDialog()) return;
    for (int attempt = 0; attempt < 3; ++attempt) {
      output({"xdotool", "key", "Escape"});
      if (eventually([] { return !openChooser().has_value(); }, 10s)) break;
    }
  }

  std::string folder_;
  std::mutex mutex_;
  std::optional<ChooserState> seen_;  // guarded by mutex_
};

TEST(ShellSmoke, FolderChooserBrowserHideAndShowFromOtherThreads) {
  testing::TempDir dir;
  // A browser that notes the address it was given.
  const auto browser = dir / "browser";
  const auto opened = dir / "opened";
  {
    std::ofstream script(browser);
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".part'\nmv '" << opened.string() << ".part' '"
           << opened.string() << "'\n";
  }
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  ::setenv("BROWSER", browser.c_str(), 1);
  Logger logger((dir / "chooser.log").string(), LogLevel::Trace);
  std::filesystem::create_directories(dir / "Chosen Folder");
  std::filesystem::create_directories(dir / ".hidden");
  ChooserOperations operations((dir / "Chosen Folder").string());

  WindowOptions options = exporterWindow();
  options.pageRoot = "/com/pixmora/exporter/smoke/chooser";
  options.bound = [&](std::string_view name, const json& args) { return operations.call(name, args); };
  options.startup = [&](const Context& ctx, FrontEnd& front, Desktop& desktop) {
    operations.front = &front;
    operations.desktop = &desktop;
    operations.context = ctx;
  };
  Shell shell(std::move(options), logger);
  operations.shell = &shell;
  Watchdog watchdog(shell, 240s);
  auto ran = shell.run();
  watchdog.stop();
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  ASSERT_FALSE(watchdog.fired()) << "the page never reported; log:\n" << readFile(dir / "chooser.log");

  auto report = operations.reported.get();
  ASSERT_TRUE(report.has_value());
  SCOPED_TRACE(report->dump(2));
  EXPECT_EQ((*report)["picked"], (json{{"value", (dir / "Chosen Folder").string()}}));
  EXPECT_EQ((*report)["cancelled"], (json{{"value", ""}}));
  EXPECT_EQ((*report)["window"], (json{{"value", {{"hidden", true}, {"shown", true}}}}));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(opened); }, 30s));
  EXPECT_EQ(readFile(opened), "https://auth.example.com/authorize?state=a b&x='1'");

  auto seen = operations.seen();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->title, "");
  EXPECT_TRUE(seen->modal);
  EXPECT_TRUE(seen->foldersOnly);
  EXPECT_FALSE(seen->showsHidden);

  // The call still running when the window closed was cancelled, and
  // run() waited for it.
  EXPECT_TRUE(operations.sawCancel);

  // With the window gone there is nothing to ask on.
  auto late = shell.selectDirectory();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "the window is closed");
}

// ---------------------------------------------------------------------------

class SignedOutOperations {
 public:
  bridge::CallResult call(std::string_view name, const json&) {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(name);
    if (name == "IsLoggedIn") return json(false);
    return std::unexpected(Error("not available in this test"));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_
};

TEST(ShellSmoke, TheCompiledInPageLoadsAndAsksWhoIsSignedIn) {
  testing::TempDir dir;
  Logger logger((dir / "page.log").string(), LogLevel::Trace);
  SignedOutOperations operations;
  WindowOptions options = exporterWindow();
  options.bound = [&](std::string_view name, const json& args) { return operations.call(name, args); };

  Shell shell(std::move(options), logger);
  Watchdog watchdog(shell, 180s);
  // The page asks who is signed in once it runs; once that call came, give
  // it a moment to draw the answer, look at the window and close it.
  WindowLook look;
  bool drawn = false;
  std::jthread observer([&] {
    drawn = eventually([&] {
      auto calls = operations.calls();
      return std::find(calls.begin(), calls.end(), "IsLoggedIn") != calls.end();
    });
    std::this_thread::sleep_for(1s);  // let the last frame reach the screen
    look = lookAtWindow("shell_smoke_page", 256, 384);
    shell.quit();
  });
  auto ran = shell.run();
  observer.join();
  watchdog.stop();
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  ASSERT_FALSE(watchdog.fired());

  std::string log = readFile(dir / "page.log");
  SCOPED_TRACE(log);
  EXPECT_TRUE(drawn);
  auto calls = operations.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "IsLoggedIn"), 1);
  EXPECT_NE(log.find("DEBUG | page: loaded pixmora://app/index.html (200 text/html)\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(page: loaded pixmora://app/\S+\.js \(200 text/javascript\))")));
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(page: loaded pixmora://app/\S+\.css \(200 text/css\))")));
  EXPECT_EQ(log.find("could not load"), std::string::npos);
  // Every file came with its own type; the web fonts compiled in were used.
  std::regex loaded(R"(page: loaded pixmora://app(/\S+) \(200 (\S+)\))");
  int fonts = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), loaded), end; it != end; ++it) {
    EXPECT_EQ((*it)[2].str(), page::mimeTypeFor((*it)[1].str())) << (*it)[0];
    if ((*it)[2] == "font/woff2" || (*it)[2] == "font/woff") ++fonts;
  }
  if (!pageFiles(".woff2").empty()) {
    EXPECT_GE(fonts, 1);
  }
  EXPECT_EQ(log.find("ERROR |"), std::string::npos);

  ASSERT_TRUE(look.found);
  EXPECT_EQ(look.width, 512);
  EXPECT_EQ(look.height, 768);
  EXPECT_TRUE(std::filesystem::exists(look.screenshot));
  EXPECT_EQ(look.icon, "512x512");
  ASSERT_TRUE(look.pixel.has_value());
}

// The user looks elsewhere while a run ends badly: the window, out of
// front, tells the desktop through its notification service, and a click
// on the notice brings the window back. In front it tells nothing, and a
// run that ended well is never a notice.
TEST(ShellSmoke, ARunEndingBadlyOutOfSightNoticesTheDesktopAndTheClickBringsTheWindowBack) {
  auto bus = testing::PrivateSessionBus::start();
  if (!bus) GTEST_SKIP() << "dbus-daemon cannot be started here (scripts/install-deps installs it)";
  testing::NotificationRecorder service(bus->address());
  // The window registers its id on this bus and finds the service there.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  testing::TempDir dir;
  Logger logger((dir / "notice.log").string(), LogLevel::Trace);
  SignedOutOperations operations;
  std::atomic<Desktop*> desktop = nullptr;
  WindowOptions options = exporterWindow();
  options.applicationId = "com.pixmora.Exporter.NoticeTest";
  options.bound = [&](std::string_view name, const json& args) { return operations.call(name, args); };
  options.startup = [&](const Context&, FrontEnd&, Desktop& window) { desktop = &window; };

  Shell shell(std::move(options), logger);
  Watchdog watchdog(shell, 180s);
  auto isActive = [] {
    return onMainThread([] {
      GtkWindow* window = titledWindow();
      return window != nullptr && gtk_window_is_active(window);
    });
  };
  auto isShown = [] {
    return onMainThread([] {
      GtkWindow* window = titledWindow();
      return window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window));
    });
  };
  const Status failed{.Stage = RunStage::Failed,
                      .Error = "could not fetch media count from api: unexpected status code: 400 Bad Request"};
  bool wasActive = false, noticeInFront = true, noticed = false, hidden = false, back = false;
  std::jthread observer([&] {
    eventually([&] {
      auto calls = operations.calls();
      return desktop != nullptr && std::find(calls.begin(), calls.end(), "IsLoggedIn") != calls.end();
    });
    // In front (without a window manager the X input focus makes it so).
    auto info = output({"xdotool", "search", "--name", kTitle});
    if (info) output({"xdotool", "windowfocus", "--sync", info->substr(0, info->find('\n'))});
    wasActive = eventually(isActive, 20s);
    shell.showStatus(failed);
    std::this_thread::sleep_for(2s);  // a notice sent now would have reached the service
    noticeInFront = !service.calls().empty();

    desktop.load()->HideWindow();
    hidden = eventually([&] { return !isShown() && !isActive(); }, 20s);
    shell.showStatus(Status{.Stage = RunStage::Finished, .DownloadedFiles = 3, .TotalFiles = 3});
    shell.showStatus(failed);
    noticed = eventually([&] { return !service.calls().empty(); }, 30s);
    if (noticed) service.invoke(1, "default");
    back = noticed && eventually(isShown, 30s);
    shell.quit();
  });
  auto ran = shell.run();
  observer.join();
  watchdog.stop();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  ASSERT_FALSE(watchdog.fired());
  SCOPED_TRACE(readFile(dir / "notice.log"));

  EXPECT_TRUE(wasActive) << "the window never came in front";
  EXPECT_FALSE(noticeInFront);
  EXPECT_TRUE(hidden);
  ASSERT_TRUE(noticed);
  auto calls = service.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Export failed");
  EXPECT_EQ(calls[0].body, failed.Error);
  EXPECT_NE(std::find(calls[0].actions.begin(), calls[0].actions.end(), "default"), calls[0].actions.end());
  EXPECT_TRUE(back) << "the notice's click did not bring the window back";
}

}  // namespace
}  // namespace pixmora
