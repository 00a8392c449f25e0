/*
 * Spawns a program with its output sent into two pipes, drains both in one poll loop, and only
 * then reaps the child and turns its wait status into a single number. Pipe and FileActions own
 * the descriptors and the spawn actions, so early returns release them.
 */
#include "common/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pixmora {
namespace {

class Pipe {
 public:
  Pipe() {
    // O_CLOEXEC keeps these descriptors out of started programs; the copies that dup2 makes lack
    // the flag, so the child keeps just its standard output and error.
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int read() const { return fds_[0]; }
  int write() const { return fds_[1]; }
  void closeRead() { closeOne(fds_[0]); }
  void closeWrite() { closeOne(fds_[1]); }

 private:
  static void closeOne(int& fd) {
    if (fd >= 0) ::close(fd);
    // Marks the end as closed, so the destructor does not close a number that may by then belong
    // to another file.
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

Result<CommandOutput> runCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(Error("no command to run"));
  const std::string& name = argv.front();
  Pipe out;
  Pipe err;
  if (!out.ok() || !err.ok()) {
    return std::unexpected(Error("could not run " + name + ": " + std::strerror(errno)));
  }
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out.write(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.write(), STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (int error = posix_spawnp(&pid, name.c_str(), actions.get(), nullptr, args.data(), environ); error != 0) {
    return std::unexpected(Error("could not run " + name + ": " + std::strerror(error)));
  }
  // While this process holds a write end, read never reports end of file and the loop below would
  // not finish.
  out.closeWrite();
  err.closeWrite();

  CommandOutput output;
  pollfd fds[2] = {{.fd = out.read(), .events = POLLIN, .revents = 0},
                   {.fd = err.read(), .events = POLLIN, .revents = 0}};
  std::string* texts[2] = {&output.out, &output.err};
  int open = 2;
  // Both pipes are read together: a child blocked on one full pipe would otherwise never close the
  // other.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll skips it from now on; the Pipe closes it
        --open;
        continue;
      }
      texts[i]->append(buffer, static_cast<size_t>(n));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(Error("could not wait for " + name + ": " + std::strerror(errno)));
  }
  // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return output;
}

}  // namespace pixmora
