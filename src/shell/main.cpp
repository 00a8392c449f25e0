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

}  // namespace

int main(int argc, char** argv) {
  using namespace pixmora;
  // Answered before anything else, so it works without a display or a home.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      std::printf("%s\n", version::line("pixmora-exporter").c_str());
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
  if (auto ran = shell.run(); !ran) {
    std::fprintf(stderr, "Error: %s\n", ran.error().message().c_str());
  }
  // Closing the window ends the program: no shutdown step, an export still
  // under way is abandoned, the store is left as SQLite keeps it.
  std::fflush(nullptr);
  _exit(0);
}
