/*
 * Adds the login command and carries it out: the settings are read, a session is started and the
 * app signs in. When a browser can be used the app gets an empty reader; otherwise it gets one
 * that asks for the address on standard input. That reader waits in short turns, so it can stop
 * when the sign-in ends while nobody types. What the user is told goes to standard error.
 */
#include "cli/login_command.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/app.h"

namespace pixmora::cli {
namespace {

// The lines pasted on standard input, for a sign-in finished on another
// device. Polls, so that it notices the sign-in ending meanwhile.
std::optional<std::string> readPastedLine(const Context& ctx, int port, bool& prompted) {
  if (!prompted) {
    prompted = true;
    std::fprintf(stderr,
                 "Once you approve, the browser ends on an address beginning http://127.0.0.1:%d/ that does not "
                 "load. Copy that whole address from the browser, paste it here and press Enter:\n",
                 port);
  }
  std::string line;
  while (!ctx.done()) {
    pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    // Waits at most 100 ms a turn, so the loop looks at ctx about ten times a second even when
    // nothing is typed; a plain read would block past the end of the sign-in.
    int ready = ::poll(&input, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::nullopt;
    if (ready == 0) continue;
    char buffer[1024];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // the end of the input: the browser may still come back
    // One read may bring only part of the line, so the pieces gather here until a newline comes,
    // which is cut off.
    line.append(buffer, static_cast<size_t>(n));
    if (size_t end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return std::nullopt;
}

}  // namespace

CLI::App* addLoginCommand(CLI::App& cli, LoginArgs& args) {
  auto* command = cli.add_subcommand("login", "Sign in through your web browser");
  command->add_flag("--no-browser", args.noBrowser,
                    "Print the sign-in address instead of opening a browser: sign in on any device, then paste "
                    "the address the browser ends on (the default without a display and without BROWSER)");
  return command;
}

int runLogin(const LoginArgs& args, CommandSignals& signals) {
  auto settings = settingsFromEnvironment();
  if (!settings) return settings.error();
  Session session(*settings, frontEndMode(false), signals);
  if (signals.root().done())
    return stopped("Nothing was stored, so you are not signed in: run pixmora-export login again.");
  App& app = session.app();
  PastedAddressReader pasted;
  if (args.noBrowser || noBrowserHere()) {
    session.desktop().withoutBrowser();
    // The flag lives in the lambda itself, so the prompt is printed once even if the reader is
    // called again.
    pasted = [prompted = false](const Context& ctx, int port) mutable { return readPastedLine(ctx, port, prompted); };
  }
  if (auto done = app.Login(pasted); !done)
    return signals.caught() ? stopped("Nothing was stored, so you are not signed in: run pixmora-export login again.")
                            : fail(done.error().message());
  std::fprintf(stderr, "Signed in as %s\n", app.GetUserEmail().c_str());
  return 0;
}

}  // namespace pixmora::cli
