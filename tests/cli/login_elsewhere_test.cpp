// Signing in from another device: `login --no-browser` prints the address,
// and the address the browser ends on is pasted into the terminal (a
// pseudo-terminal here, as a user over SSH has one).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <stdexcept>

#include "common/settings.h"
#include "db/db.h"
#include "cli/spawn_exporter.h"
#include "support/service_fixture.h"
#include "support/temp_dir.h"

namespace pixmora {
namespace {

using testing::TempDir;

// The program with a pseudo-terminal as its standard input, output and error.
class OnTerminal {
 public:
  OnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("pty");
    std::string terminal = ::ptsname(master_);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    pid_ = testing::spawnExporter(args, env, actions);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~OnTerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(master_);
  }

  // Reads until `done` holds for what was read so far, or the program has
  // closed the terminal. Gives everything read.
  std::string readUntil(const std::function<bool(const std::string&)>& done) {
    char buffer[4096];
    while (!done(text_)) {
      pollfd ready{.fd = master_, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 60'000) <= 0) break;  // a hung program fails the test, not the suite
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EIO once the program has ended
      text_.append(buffer, static_cast<size_t>(n));
    }
    return text_;
  }
  void type(const std::string& line) {
    std::string typed = line + "\n";
    ASSERT_EQ(::write(master_, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  }
  int wait() {
    if (pid_ <= 0) return status_;
    status_ = testing::exitStatusOf(pid_);
    pid_ = -1;
    return status_;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string text_;
};

// What curl, as a browser on another device, gives for `url`: the address
// the sign-in sends it to (not followed), or with `follow` the page it ends on.
std::string browse(const std::string& url, bool follow) {
  std::string command = "curl -s --noproxy '*' " + std::string(follow ? "-L -o /dev/null " : "-o /dev/null ") +
                        "-w '%{redirect_url}' '" + url + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[1024];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class LoginElsewhereTest : public ::testing::Test {
 protected:
  LoginElsewhereTest() : server(testing::smallAccount(4, 4)) {
    if (auto started = server.start(); !started) throw std::runtime_error(started.error());
  }
  // No display and no browser: as over SSH.
  std::vector<std::string> env() const {
    return {"HOME=" + home.path().string(), "PATH=/usr/local/bin:/usr/bin:/bin", "PIXMORA_AUTH_URL=" + server.authUrl(),
            "PIXMORA_API_URL=" + server.apiUrl(), "PIXMORA_CLIENT_SECRET=" + server.clientSecret()};
  }
  bool signedIn() const {
    auto db = DB::NewDB(Settings::databaseUri(home.path().string()));
    if (!db || !(*db)->CreateTables()) return false;
    auto credentials = (*db)->GetCredentials();
    return credentials && credentials->has_value();
  }

  TempDir home;
  devserver::Server server;
};

// How the user finishes the sign-in, given the address the browser was sent
// back to (http://127.0.0.1:PORT/?code=...&state=...).
struct Finish {
  const char* name;
  std::function<std::string(const std::string& returned)> paste;  // nothing: the browser is on this machine
  int status;
  const char* says;
};

TEST_F(LoginElsewhereTest, ThePastedAddressOrTheListenerFinishesTheSignInAndABadOneIsRefused) {
  const std::vector<Finish> cases = {
      {"pasted", [](const std::string& returned) { return "  " + returned + "  "; }, 0, "Signed in as "},
      {"browser on this machine", nullptr, 0, "Signed in as "},
      {"wrong state",
       [](const std::string& returned) { return std::regex_replace(returned, std::regex("state=[^&]*"), "state=x"); },
       1, "pixmora-export: invalid state"},
      {"no code",
       [](const std::string& returned) { return std::regex_replace(returned, std::regex("code=[^&]*&?"), ""); }, 1,
       "pixmora-export: the pasted address holds no sign-in code"},
      {"another address",
       [](const std::string& returned) {
         return std::regex_replace(returned, std::regex("127\\.0\\.0\\.1:[0-9]+"), "127.0.0.1:1");
       },
       1, "pixmora-export: the pasted address is not the one the sign-in ended on: it begins http://127.0.0.1:"},
  };
  for (const Finish& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* file : {".pixmora.db", ".pixmora.db-wal", ".pixmora.db-shm"}) std::filesystem::remove(home / file);
    // Without --no-browser too: nothing here could open a browser.
    std::vector<std::string> args = {"login"};
    if (c.paste) args.emplace_back("--no-browser");
    OnTerminal program(args, env());
    std::string shown =
        program.readUntil([](const std::string& text) { return text.find("press Enter") != text.npos; });
    std::smatch address;
    ASSERT_TRUE(std::regex_search(shown, address, std::regex("any device and sign in:\\r?\\n  (\\S+)"))) << shown;
    EXPECT_EQ(shown.find("Opening your browser"), std::string::npos);
    if (c.paste) {
      std::string returned = browse(address[1], false);
      ASSERT_NE(returned.find("code="), std::string::npos) << returned;
      program.type(c.paste(returned));
    } else {
      browse(address[1], true);
    }
    std::string said = program.readUntil([](const std::string&) { return false; });
    EXPECT_EQ(program.wait(), c.status) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(signedIn(), c.status == 0);
  }
}

}  // namespace
}  // namespace pixmora
