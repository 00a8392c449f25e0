// pixmora-exporter: the desktop program. Makes the application object and
// the window, and hands control to the window until it closes.
#include <unistd.h>

#include <cstdio>

#include "app/app.h"
#include "common/fatal.h"
#include "common/logger.h"
#include "common/settings.h"
#include "shell/shell.h"

int main() {
  using namespace pixmora;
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
  options.bound = [&app](std::string_view name, const nlohmann::json& args) {
    return app.call(name, args);
  };
  Shell shell(std::move(options), logger);
  if (auto ran = shell.run(); !ran) {
    std::fprintf(stderr, "Error: %s\n", ran.error().message().c_str());
  }
  // Closing the window ends the program: no shutdown step, an export still
  // under way is abandoned, the store is left as SQLite keeps it.
  std::fflush(nullptr);
  _exit(0);
}
