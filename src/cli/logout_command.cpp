/*
 * Adds the logout command and signs out in one of two ways. With a browser the app runs the whole
 * sign-out; without one it signs out on this machine and prints the address that ends the sign-in
 * at the service. Both ways need a session and somebody signed in, else the command fails.
 */
#include "cli/logout_command.h"

#include <cstdio>

#include "app/app.h"

namespace pixmora::cli {

CLI::App* addLogoutCommand(CLI::App& cli, LogoutArgs& args) {
  auto* command = cli.add_subcommand("logout", "Sign out through your web browser and empty the export queue");
  command->add_flag("--no-browser", args.noBrowser,
                    "Sign out on this machine only, at once: the stored sign-in, the folder and the queue are "
                    "forgotten, and the address that ends the sign-in at the service is printed (the default "
                    "without a display and without BROWSER)");
  return command;
}

int runLogout(const LogoutArgs& args, CommandSignals& signals) {
  auto settings = settingsFromEnvironment();
  if (!settings) return settings.error();
  Session session(*settings, frontEndMode(false), signals);
  // Tested before the app is asked for anything, so a signal caught during start-up ends the
  // command before a sign-out begins.
  if (signals.root().done()) return stopped("You are still signed in: run pixmora-export logout again to sign out.");
  App& app = session.app();
  // Nobody to sign out: the browser would wait for a sign-out that never comes.
  if (!app.IsLoggedIn()) return fail("not signed in");
  // A browser that cannot come would be waited for for ever.
  if (args.noBrowser || noBrowserHere()) {
    if (auto done = app.logoutHere(); !done) return fail(done.error().message());
    // Printed only once logoutHere has succeeded, since the text tells the user that this
    // machine's part is done.
    std::fprintf(stderr,
                 "Signed out on this machine. The sign-in at the service was not ended: to end it, open %s in a "
                 "browser.\n",
                 app.signOutAddress().c_str());
    return 0;
  }
  if (auto done = app.Logout(); !done)
    return signals.caught() ? stopped("You are still signed in: run pixmora-export logout again to sign out.")
                            : fail(done.error().message());
  std::fprintf(stderr, "Signed out\n");
  return 0;
}

}  // namespace pixmora::cli
