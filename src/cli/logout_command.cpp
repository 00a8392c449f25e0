#include "cli/logout_command.h"

#include <cstdio>

#include "app/app.h"

namespace pixmora::cli {

CLI::App* addLogoutCommand(CLI::App& cli) {
  return cli.add_subcommand("logout", "Sign out through your web browser and empty the export queue");
}

int runLogout(CommandSignals& signals) {
  auto settings = settingsFromEnvironment();
  if (!settings) return settings.error();
  Session session(*settings, frontEndMode(false), signals);
  if (signals.root().done()) return kExitInterrupted;
  App& app = session.app();
  // Nobody to sign out: the browser would wait for a sign-out that never comes.
  if (!app.IsLoggedIn()) return fail("not signed in");
  if (auto done = app.Logout(); !done) return signals.caught() ? kExitInterrupted : fail(done.error().message());
  std::fprintf(stderr, "Signed out\n");
  return 0;
}

}  // namespace pixmora::cli
