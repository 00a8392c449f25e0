// Local servers the benchmarks measure against: nginx serving a folder,
// and a relay that makes a loopback service as far away as a real one.
// Header-only, for the benchmark programs alone; failures throw.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Starts child processes on loopback ports and puts a delay in front of them, so that benchmarks
// can time requests without a network. The server wrapper picks a port, writes it into a
// configuration file, launches the process and polls the port, so a finished constructor means
// connections are accepted. The relay takes such a port as its target and is itself what clients
// connect to. It runs one accepting thread plus three threads for each connection, which share a
// stop flag set by the destructor.
extern char** environ;

namespace pixmora::bench {

namespace fs = std::filesystem;

[[noreturn]] inline void fail(const std::string& message) { throw std::runtime_error(message); }

// Returns without waiting for the child, so the caller must reap the pid with waitpid. `argv`
// needs at least one entry, the program, which is looked up in PATH. An empty `stdoutPath` leaves
// the child on the parent's standard output.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& stdoutPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stdoutPath.empty())
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // These pointers borrow from the strings in `argv`, which outlive the call; the closing null
  // marks the end of the list.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so the message is built from `rc` and not from
  // errno.
  if (rc != 0) fail("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Runs `argv` to its end, standard output to `stdoutPath` when given: its
// exit status, 128 when a signal ended it.
inline int spawnAndWait(const std::vector<std::string>& argv, const std::string& stdoutPath = "") {
  pid_t pid = spawn(argv, stdoutPath);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that calls exit(3) yields 3.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Binds to port 0, which makes the kernel choose an unused port, then reads the choice back with
// getsockname. The socket is closed before returning so that a server can bind the port.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    fail("cannot find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Tries a real connection and drops it at once; a refusal means nothing is listening yet.
inline bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// nginx on `root`, with its configuration, logs and temporary files inside
// `prefix`; stopped when destroyed.
class Nginx {
 public:
  // With `listDirectories`, a folder answers with its index page.
  Nginx(const fs::path& prefix, const fs::path& root, bool listDirectories = false) {
    port_ = freePort();
    fs::create_directories(prefix / "logs");
    std::ofstream conf(prefix / "nginx.conf");
    // Started as root, nginx would otherwise switch its worker to an unprivileged account, which
    // may be unable to read the served folder.
    if (::geteuid() == 0) conf << "user root;\n";
    conf << "worker_processes 1;\n"
         << "pid " << (prefix / "nginx.pid").string() << ";\n"
         << "error_log " << (prefix / "logs/error.log").string() << " error;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "  default_type application/octet-stream;\n"
         << "  access_log off;\n"
         << "  sendfile on; tcp_nopush on; tcp_nodelay on;\n"
         << "  keepalive_requests 1000000; keepalive_timeout 60s;\n"
         << "  client_body_temp_path " << (prefix / "body").string() << ";\n"
         << "  proxy_temp_path " << (prefix / "proxy").string() << ";\n"
         << "  fastcgi_temp_path " << (prefix / "fastcgi").string() << ";\n"
         << "  uwsgi_temp_path " << (prefix / "uwsgi").string() << ";\n"
         << "  scgi_temp_path " << (prefix / "scgi").string() << ";\n"
         << "  server { listen 127.0.0.1:" << port_ << "; root \"" << root.string() << "\";"
         << (listDirectories ? " autoindex on;" : "") << " }\n"
         << "}\n";
    // Flushes the text to disk before nginx is started to read it.
    conf.close();
    // "daemon off" keeps nginx in the foreground, so `pid_` stays the master process. If it went
    // to the background, the spawned process would exit and the loop below would take that for a
    // failed start.
    pid_ = spawn({"nginx", "-p", prefix.string() + "/", "-e", (prefix / "logs/error.log").string(), "-c",
                  (prefix / "nginx.conf").string(), "-g", "daemon off;"},
                 "");
    // Up to 100 tries with 50 ms between them, so about 5 seconds before giving up.
    for (int i = 0; i < 100 && !accepts(port_); ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // waitpid has already reaped the process, so the pid must not be signalled or waited for
        // again.
        pid_ = -1;
        std::ifstream log(prefix / "logs/error.log");
        fail("nginx did not start: " + std::string(std::istreambuf_iterator<char>(log), {}));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!accepts(port_)) {
      // The destructor does not run when a constructor throws, so the child has to be ended here.
      stop();
      fail("nginx does not answer");
    }
  }
  ~Nginx() { stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  int port() const { return port_; }

  // Can be called repeatedly, since `pid_` is -1 after the first call. Waits for the process to
  // end before returning.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // CPU seconds its worker has used so far.
  double workerCpu() const {
    std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    pid_t worker = 0;
    // Without a child process to read, the result is 0. The first child listed is taken, as the
    // configuration asks for one worker.
    if (!(children >> worker)) return 0;
    std::ifstream stat("/proc/" + std::to_string(worker) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The second field is the process name in parentheses and may itself contain spaces or
    // parentheses, so counting starts after the last ')'. The text then begins at field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    // Skips fields 3 to 13, leaving user and system time, fields 14 and 15, in clock ticks. With
    // 100 ticks a second, 150 and 50 give 2.0 seconds.
    for (int i = 3; i < 14; ++i) fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

// Forwards connections from its own port to `target`, holding back what the
// client sends by `delay` (what reaches the server, in order), so that every
// request costs a round trip as over a real link; answers pass at once.
class LatencyRelay {
 public:
  LatencyRelay(int target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(listener_, 256) != 0) {
      fail("relay: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses the listener and the other members straight away.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LatencyRelay() {
    // Set before the shutdown that wakes accept, so the loop sees the flag and ends instead of
    // retrying.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Once the acceptor has ended, no thread can be added to `pipes_` while it is being joined.
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (std::thread& pipe : pipes_) pipe.join();
  }
  LatencyRelay(const LatencyRelay&) = delete;
  LatencyRelay& operator=(const LatencyRelay&) = delete;
  int port() const { return port_; }

 private:
  using Clock = std::chrono::steady_clock;

  void acceptLoop() {
    while (!stopping_) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(target_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      // Turns off the batching of small writes, which would add waits of its own to the configured
      // delay.
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex_);
      pipes_.emplace_back([this, client, server] { relay(client, server); });
    }
  }

  // One connection: requests go through a queue that releases each piece
  // `delay_` after it arrived; answers are copied straight back.
  void relay(int client, int server) {
    struct Piece {
      Clock::time_point due;
      std::string bytes;
    };
    // The writer and answers threads use these locals by reference, so both are joined before the
    // function returns.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Piece> pending;
    bool clientDone = false;
    std::thread writer([&] {
      std::unique_lock lock(mutex);
      while (true) {
        arrived.wait(lock, [&] { return !pending.empty() || clientDone; });
        // Reached empty only when the client is done, so everything queued is sent before the
        // server is told that no more will come.
        if (pending.empty()) break;
        Piece piece = std::move(pending.front());
        pending.pop_front();
        // Released while sleeping and sending, so that the reader can go on queueing and stamping
        // new pieces.
        lock.unlock();
        std::this_thread::sleep_until(piece.due);
        // MSG_NOSIGNAL turns a closed peer into an error result; otherwise SIGPIPE could end the
        // whole benchmark.
        if (::send(server, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) {
          lock.lock();
          break;
        }
        lock.lock();
      }
      ::shutdown(server, SHUT_WR);
    });
    std::thread answers([&] {
      std::vector<char> buffer(256 * 1024);
      while (true) {
        ssize_t got = ::recv(server, buffer.data(), buffer.size(), 0);
        if (got <= 0 || ::send(client, buffer.data(), static_cast<size_t>(got), MSG_NOSIGNAL) < 0) break;
      }
      ::shutdown(client, SHUT_RDWR);
    });
    std::vector<char> buffer(64 * 1024);
    while (!stopping_) {
      pollfd ready{.fd = client, .events = POLLIN, .revents = 0};
      // The 200 ms timeout lets a quiet connection notice `stopping_`.
      if (::poll(&ready, 1, 200) == 0) continue;
      ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
      if (got <= 0) break;
      std::lock_guard lock(mutex);
      // The due time is absolute, so delays overlap instead of adding up: with 25 ms, pieces
      // arriving at 0 and 10 ms are due at 25 and 35 ms.
      pending.push_back({Clock::now() + delay_, std::string(buffer.data(), static_cast<size_t>(got))});
      arrived.notify_one();
    }
    {
      std::lock_guard lock(mutex);
      clientDone = true;
      arrived.notify_one();
    }
    // The queue must drain before the full shutdown that follows, which unblocks the answers
    // thread if it is still waiting in recv.
    writer.join();
    ::shutdown(server, SHUT_RDWR);
    answers.join();
    ::close(client);
    ::close(server);
  }

  int target_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  // Written by the destroying thread and read by the acceptor and every relay thread, hence
  // atomic.
  std::atomic<bool> stopping_ = false;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> pipes_;  // guarded by mutex_
};

}  // namespace pixmora::bench
