// Desktop notices from the terminal exporter (--notify): a RunNotice sent
// to the desktop's notification service, org.freedesktop.Notifications,
// over the session bus with GDBus. The terminal program has no application
// of its own on the bus, so the notice names the window's desktop entry and
// icon, and carries no action.
//
// The session bus is the one DBUS_SESSION_BUS_ADDRESS names, or the user's
// bus at $XDG_RUNTIME_DIR/bus (where a systemd user service finds it). None
// is ever started: without one, nothing is sent. Called from the main
// thread; blocks until the service answers, for a few seconds at most.
#pragma once

#include <optional>
#include <string>

#include "app/run_notice.h"
#include "common/error.h"

namespace pixmora::cli {

// The session bus's address from the environment, or nothing.
std::optional<std::string> sessionBusAddress();

// Sends `notice` to the notification service on the bus at `busAddress`.
// Error: "could not reach the session bus: ..." or "the notification
// service did not take the notice: ...".
Result<void> sendDesktopNotice(const std::string& busAddress, const RunNotice& notice);

}  // namespace pixmora::cli
