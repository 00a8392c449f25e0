#include "auth/desktop.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/text.h"

namespace pixmora {

std::unique_ptr<CommandLineDesktop> CommandLineDesktop::fromEnvironment() {
  const char* browser = std::getenv("BROWSER");
  return std::make_unique<CommandLineDesktop>(browser != nullptr ? browser : "");
}

void CommandLineDesktop::OpenURL(const std::string& url) {
  // xdg-open honours $BROWSER too, but it may be missing or set up to ignore
  // it; a browser named directly is run directly.
  launchDetached(browser_.empty() ? opener_ : browser_, url);
}

Result<void> CommandLineDesktop::OpenFolder(const std::string& path) {
  if (opener_.empty()) return std::unexpected(Error("no program to show folders with"));
  if (!launchDetached(opener_, fileUrl(path))) return std::unexpected(Error("could not start " + opener_));
  return {};
}

std::string fileUrl(const std::string& absolutePath) {
  std::string url = "file://";
  for (unsigned char c : absolutePath) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      url.push_back(static_cast<char>(c));
    } else {
      appendPercentEscape(url, c);
    }
  }
  return url;
}

bool launchDetached(const std::string& program, const std::string& argument) {
  if (program.empty()) return false;
  // Everything the child needs is made before fork: after it, in a process
  // with other threads, only async-signal-safe calls are allowed.
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // A grandchild runs the browser, so that it is reparented to init and
    // never waits as a zombie on us.
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::setsid();
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
      // The browser must not inherit our sockets: a listening socket kept
      // open in it would hold the redirect port after we close it.
      ::close_range(3, ~0U, 0);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace pixmora
