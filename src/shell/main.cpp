// pixmora-exporter: the desktop program. Makes the application object and
// the window, and hands control to the window until it closes. A second
// start while the window is open brings that window forward and ends.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "app/app.h"
#include "common/fatal.h"
#include "common/logger.h"
#include "common/settings.h"
#include "common/version.h"
#include "shell/shell.h"

namespace {

// "--automation", asked for in the arguments a WebDriver session starts the
// program with, lets that session drive the page. A person starting the
// program never gives it, so the window is never driven by accident; nothing
// else is read from the command line.
bool automationRequested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") return true;
  }
  return false;
}

constexpr const char* kHelp =
    "Usage: pixmora-exporter [--help] [--version]\n"
    "\n"
    "Opens the Pixmora Exporter window, which copies every photo and video of your\n"
    "Pixmora account into a folder you choose. It needs a display; on a machine\n"
    "without one, use pixmora-export (see pixmora-export --help).\n"
    "\n"
    "  --help     Print this help and exit\n"
    "  --version  Print the version and exit\n"
    "\n"
    "Exit status: 0 when the window was closed; 1 when it could not be opened (no\n"
    "display) or a setting cannot be used.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace pixmora;
  // Answered before anything else, so they work without a display or a home.
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--version") {
      std::printf("%s\n", version::line("pixmora-exporter").c_str());
      return 0;
    }
    if (word == "--help" || word == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  auto configured = Settings::fromEnvironment();
  if (!configured) fatal(configured.error());
  Settings settings = std::move(*configured);
  Logger logger(settings.logPath());
  App app(settings, logger);

  WindowOptions options;
  options.title = "Pixmora Exporter";
  options.width = 512;
  options.height = 768;
  options.background = Colour{.red = 31, .green = 200, .blue = 98, .alpha = 1};
  options.icon = Shell::builtinIcon();
  options.startup = [&app](const Context& ctx, FrontEnd& frontEnd, Desktop& desktop) {
    app.startup(ctx, frontEnd, desktop);
  };
  options.bound = [&app](std::string_view name, const nlohmann::json& args) { return app.call(name, args); };
  options.automation = automationRequested(argc, argv);
  // The installed desktop entry and metainfo are named after it. A driven
  // start keeps a window of its own, never handed to one already open.
  if (!options.automation) options.applicationId = "com.pixmora.Exporter";
  Shell shell(std::move(options), logger);
  auto ran = shell.run();
  if (!ran) std::fprintf(stderr, "Error: %s\n", ran.error().message().c_str());
  // Closing the window ends the program: no shutdown step, an export still
  // under way is abandoned, the store is left as SQLite keeps it. A window
  // that never opened is a failure a script or a service manager must see.
  std::fflush(nullptr);
  _exit(ran ? 0 : 1);
}
