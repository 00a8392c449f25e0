// A session bus of a test's own (dbus-daemon --session), and a stand-in
// desktop notification service on it that records every Notify call and
// can click a notice's action, for the tests of the desktop notices of
// pixmora-export --notify and of the window.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pixmora::testing {

// dbus-daemon --session on a private address, ended with the object.
class PrivateSessionBus {
 public:
  // Nothing when dbus-daemon cannot be started here.
  static std::optional<PrivateSessionBus> start() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Its complaints about limits it may not raise here are no concern of the tests.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                            const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      return std::nullopt;
    }
    std::string address;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    PrivateSessionBus bus(pid, address);
    if (address.empty()) return std::nullopt;  // it ended at once: the destructor reaps it
    return bus;
  }
  PrivateSessionBus(PrivateSessionBus&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), address_(std::move(other.address_)) {}
  PrivateSessionBus& operator=(PrivateSessionBus&&) = delete;
  ~PrivateSessionBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }

 private:
  PrivateSessionBus(pid_t pid, std::string address) : pid_(pid), address_(std::move(address)) {}
  pid_t pid_ = -1;
  std::string address_;
};

// One Notify call as the service received it.
struct NotifyCall {
  std::string appName;
  std::string appIcon;
  std::string summary;
  std::string body;
  std::string desktopEntry;          // the "desktop-entry" hint
  std::vector<std::string> actions;  // pairs of action key and label
  bool operator==(const NotifyCall&) const = default;
};

inline void PrintTo(const NotifyCall& call, std::ostream* out) {
  *out << "{" << call.appName << " | " << call.appIcon << " | " << call.summary << " | " << call.body << " | "
       << call.desktopEntry << "}";
}

// org.freedesktop.Notifications on the bus at `address`, answering on a
// thread of its own until the object goes.
class NotificationRecorder {
 public:
  explicit NotificationRecorder(const std::string& address) {
    thread_ = std::jthread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_; });
    if (!error_.empty()) throw std::runtime_error(error_);
  }
  ~NotificationRecorder() {
    {
      // Through the loop's own context: a quit before the loop ran would be lost.
      std::lock_guard lock(mutex_);
      if (loop_ != nullptr) {
        g_main_context_invoke(
            g_main_loop_get_context(loop_),
            +[](gpointer loop) {
              g_main_loop_quit(static_cast<GMainLoop*>(loop));
              return G_SOURCE_REMOVE;
            },
            loop_);
      }
    }
    thread_.join();
  }
  std::vector<NotifyCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // What a click does: the ActionInvoked signal for the notice that the
  // `number`th Notify call (from 1) made, as a desktop sends it.
  void invoke(uint32_t number, const std::string& action) {
    std::lock_guard lock(mutex_);
    if (bus_ == nullptr) return;
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", number, action.c_str()), nullptr);
  }

 private:
  static constexpr const char* kInterface =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "</interface></node>";

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationRecorder*>(data);
    if (std::string(method) != "Notify") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    g_autoptr(GVariant) actions = nullptr;
    g_autoptr(GVariant) hints = nullptr;
    gint32 timeout = 0;
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    NotifyCall call{.appName = app, .appIcon = icon, .summary = summary, .body = body};
    GVariantIter iter;
    g_variant_iter_init(&iter, actions);
    const gchar* action = nullptr;
    while (g_variant_iter_next(&iter, "&s", &action)) call.actions.emplace_back(action);
    const gchar* entry = nullptr;
    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) call.desktopEntry = entry;
    guint32 id = 0;
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(call));
      id = static_cast<guint32>(self->calls_.size());
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }

  void serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_autoptr(GError) error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    guint registration = 0;
    if (bus != nullptr) {
      g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
      static const GDBusInterfaceVTable kVtable{&onCall, nullptr, nullptr, {}};
      registration = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                                       &kVtable, this, nullptr, &error);
      if (registration != 0) {
        // DO_NOT_QUEUE: the name is ours at once, or the call says why not.
        g_autoptr(GVariant) owned =
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (owned == nullptr) registration = 0;
      }
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
      if (registration == 0) {
        error_ = std::string("the stand-in notification service could not start: ") +
                 (error != nullptr ? error->message : "unknown error");
      } else {
        loop_ = loop;
        bus_ = bus;
      }
    }
    changed_.notify_all();
    if (registration != 0) g_main_loop_run(loop);
    {
      std::lock_guard lock(mutex_);
      loop_ = nullptr;
      bus_ = nullptr;
    }
    if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;              // guarded by mutex_
  std::string error_;               // guarded by mutex_
  GMainLoop* loop_ = nullptr;       // guarded by mutex_: while it runs
  GDBusConnection* bus_ = nullptr;  // guarded by mutex_: while the loop runs
  std::vector<NotifyCall> calls_;   // guarded by mutex_
  std::jthread thread_;
};

}  // namespace pixmora::testing
