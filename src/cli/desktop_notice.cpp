#include "cli/desktop_notice.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>

namespace pixmora::cli {
namespace {

// The service's answer is a number at once; a service that hangs must not
// keep a finished export from ending.
constexpr int kAnswerLimitMs = 5000;

std::string gerrorText(const GError* error) { return error != nullptr ? error->message : "unknown error"; }

}  // namespace

std::optional<std::string> sessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return std::string(address);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  std::string socket = std::string(runtime) + "/bus";
  struct stat info {};
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  // D-Bus addresses escape what is not plain in a path.
  g_autofree gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  return "unix:path=" + std::string(escaped);
}

Result<void> sendDesktopNotice(const std::string& busAddress, const RunNotice& notice) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) return std::unexpected(Error("could not reach the session bus: " + gerrorText(error)));

  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The desktop shows the notice as the window's, with its name and icon.
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("com.pixmora.Exporter"));
  const gchar* noActions[] = {nullptr};
  GVariant* arguments = g_variant_new("(susss^asa{sv}i)", "Pixmora Exporter", 0u, "com.pixmora.Exporter",
                                      notice.title.c_str(), notice.body.c_str(), noActions, &hints, -1);
  g_autoptr(GVariant) answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      arguments, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kAnswerLimitMs, nullptr, &error);
  if (answer == nullptr) {
    return std::unexpected(Error("the notification service did not take the notice: " + gerrorText(error)));
  }
  return {};
}

}  // namespace pixmora::cli
