// devserver_bench: how fast the stand-in service serves downloads over one
// kept-alive connection, against nginx serving the very same bytes in the
// same run. One curl process fetches every file of a set over one connection
// from each server in turn; the best of a few rounds counts.
//
// Servers: nginx (Debian's nginx-light, sendfile) on a folder of files; the
// stand-in serving a generated account (bytes computed on the fly); the
// stand-in serving that folder (--from-dir). The folder is written from the
// generated account, so all three serve identical files.
//
//   devserver_bench [--large N:SIZE] [--small N:SIZE] [--rounds R]
//   defaults: --large 8:64MiB --small 4000:24KiB --rounds 3
//
// Cleans up after itself: nginx is stopped and the temporary folder removed,
// also when interrupted with Ctrl-C.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devserver/devserver.h"
#include "local_servers.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace pixmora::devserver;

std::atomic<bool> interrupted = false;

void onSignal(int) { interrupted = true; }

// Thrown to leave main through every destructor: nginx stopped, files gone.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void die(const std::string& message) { throw Failure(message); }

std::uint64_t parseSize(const std::string& text) {
  std::size_t end = 0;
  std::uint64_t value = std::stoull(text, &end);
  std::string unit = text.substr(end);
  if (unit == "KiB" || unit == "K") return value << 10;
  if (unit == "MiB" || unit == "M") return value << 20;
  if (unit == "GiB" || unit == "G") return value << 30;
  if (unit.empty() || unit == "B") return value;
  die("not a size: " + text);
}

SizeClass parseSet(const std::string& text) {
  std::size_t colon = text.find(':');
  if (colon == std::string::npos) die("expected N:SIZE, got " + text);
  std::uint64_t size = parseSize(text.substr(colon + 1));
  return SizeClass{.count = std::stoull(text.substr(0, colon)), .minBytes = size, .maxBytes = size};
}

// A temporary folder removed with everything in it.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "pixmora-devserver-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("cannot make a temporary folder");
    path_ = pattern;
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~TempTree() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using pixmora::bench::Nginx;
using pixmora::bench::spawn;

// CPU seconds this process (the in-process stand-ins) has used so far.
double selfCpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Fetch {
  std::string name;
  std::vector<std::string> urls;
  std::string authorization;  // header line, or empty
};

struct Outcome {
  double seconds = 0;
  std::uint64_t bytes = 0;
  std::size_t files = 0;
  double serverCpu = 0;  // CPU seconds the server spent on it
};

// One curl process, every URL over one kept-alive connection; checks that
// each answer was 200 and that curl connected exactly once.
Outcome runCurl(const Fetch& fetch, const fs::path& work) {
  fs::path config = work / "curl.conf";
  fs::path report = work / "curl.out";
  {
    std::ofstream out(config);
    for (const std::string& url : fetch.urls) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  std::vector<std::string> argv = {
      "curl", "-s", "-S", "--config", config.string(), "-w", "%{http_code} %{size_download} %{num_connects}\\n"};
  if (!fetch.authorization.empty()) {
    argv.push_back("-H");
    argv.push_back(fetch.authorization);
  }
  auto start = std::chrono::steady_clock::now();
  pid_t pid = spawn(argv, report.string());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (interrupted) return {};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(fetch.name + ": curl failed");
  Outcome outcome{.seconds = seconds, .bytes = 0, .files = 0};
  std::ifstream in(report);
  int code = 0, connects = 0, totalConnects = 0;
  std::uint64_t size = 0;
  while (in >> code >> size >> connects) {
    if (code != 200) die(fetch.name + ": an answer was " + std::to_string(code));
    outcome.bytes += size;
    ++outcome.files;
    totalConnects += connects;
  }
  if (outcome.files != fetch.urls.size()) die(fetch.name + ": not every file was fetched");
  if (totalConnects != 1) die(fetch.name + ": curl used " + std::to_string(totalConnects) + " connections");
  return outcome;
}

void writeFile(const Account& account, std::size_t index, const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  std::uint64_t size = account.media()[index].size;
  for (std::uint64_t at = 0; at < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
    account.read(index, at, buffer.data(), n);
    out.write(buffer.data(), static_cast<std::streamsize>(n));
    at += n;
  }
  if (!out) die("cannot write " + path.string());
}

}  // namespace

int run(int argc, char** argv) {
  SizeClass large{.count = 8, .minBytes = 64ULL << 20, .maxBytes = 64ULL << 20};
  SizeClass small{.count = 4000, .minBytes = 24ULL << 10, .maxBytes = 24ULL << 10};
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--large" && !value.empty()) {
      large = parseSet(value), ++i;
    } else if (arg == "--small" && !value.empty()) {
      small = parseSet(value), ++i;
    } else if (arg == "--rounds" && !value.empty()) {
      rounds = std::max(1, std::stoi(value)), ++i;
    } else {
      std::cerr << "usage: devserver_bench [--large N:SIZE] [--small N:SIZE] [--rounds R]\n";
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }

  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  TempTree tmp;
  fs::path files = tmp.path() / "files";
  fs::create_directories(files);

  Options generated;
  generated.account.generate.sizes = {large, small};
  generated.account.generate.hardNames = false;
  generated.account.generate.hardIds = false;
  generated.account.generate.videoFraction = 0;
  generated.account.generate.seed = 42;
  Server gen(generated);
  if (auto started = gen.start(); !started) die(started.error());

  // The same bytes as files, named by media id, for nginx and --from-dir.
  const Account& account = gen.account();
  for (std::size_t i = 0; i < account.media().size() && !interrupted; ++i)
    writeFile(account, i, files / account.media()[i].id);
  ::sync();

  Options folder;
  folder.account.fromDir = files;
  folder.account.generate.hardIds = false;
  Server dir(folder);
  if (auto started = dir.start(); !started) die(started.error());

  Nginx nginx(tmp.path() / "nginx", files);

  // URLs per server and set, in the same order of files.
  std::map<std::string, std::size_t> positionInFolder;
  for (std::size_t i = 0; i < dir.account().media().size(); ++i)
    positionInFolder[dir.account().media()[i].filename] = i;
  auto urlsFor = [&](std::uint64_t size, const std::string& server) {
    std::vector<std::string> urls;
    for (const Media& m : account.media()) {
      if (m.size != size) continue;
      if (server == "nginx") {
        urls.push_back("http://127.0.0.1:" + std::to_string(nginx.port()) + "/" + m.id);
      } else if (server == "generated") {
        urls.push_back(gen.downloadUrl(m));
      } else {
        urls.push_back(dir.downloadUrl(dir.account().media()[positionInFolder.at(m.id)]));
      }
    }
    return urls;
  };
  std::string genAuth = "Authorization: Bearer " + gen.issueTokens().accessToken;
  std::string dirAuth = "Authorization: Bearer " + dir.issueTokens().accessToken;

  struct Set {
    std::string name;
    SizeClass size;
  };
  std::vector<Set> sets = {{"large", large}, {"small", small}};
  std::vector<std::string> servers = {"nginx", "generated", "folder"};
  std::map<std::pair<std::string, std::string>, Outcome> best;
  for (int round = 0; round < rounds && !interrupted; ++round) {
    for (const Set& set : sets) {
      if (set.size.count == 0) continue;
      for (const std::string& server : servers) {
        if (interrupted) break;
        Fetch fetch{.name = server + "/" + set.name,
                    .urls = urlsFor(set.size.minBytes, server),
                    .authorization = server == "nginx"       ? ""
                                     : server == "generated" ? genAuth
                                                             : dirAuth};
        auto cpu = [&] { return server == "nginx" ? nginx.workerCpu() : selfCpu(); };
        double cpuBefore = cpu();
        Outcome o = runCurl(fetch, tmp.path());
        o.serverCpu = cpu() - cpuBefore;
        auto key = std::make_pair(set.name, server);
        if (!best.contains(key) || o.seconds < best[key].seconds) best[key] = o;
      }
    }
  }
  if (interrupted) {
    std::cerr << "devserver_bench: interrupted\n";
    return 130;
  }

  std::printf("devserver_bench: one curl process, one kept-alive connection, best of %d rounds\n", rounds);
  std::printf("%-6s %-10s %8s %10s %10s %10s %14s\n", "set", "server", "files", "seconds", "MB/s", "files/s",
              "server CPU s");
  for (const Set& set : sets) {
    if (set.size.count == 0) continue;
    for (const std::string& server : servers) {
      const Outcome& o = best[{set.name, server}];
      std::printf("%-6s %-10s %8zu %10.3f %10.1f %10.0f %14.3f\n", set.name.c_str(), server.c_str(), o.files, o.seconds,
                  static_cast<double>(o.bytes) / o.seconds / 1e6, static_cast<double>(o.files) / o.seconds,
                  o.serverCpu);
    }
  }
  for (const Set& set : sets) {
    if (set.size.count == 0) continue;
    double nginxSeconds = best[{set.name, "nginx"}].seconds;
    for (const std::string& server : {std::string("generated"), std::string("folder")}) {
      std::printf("ratio %s devserver(%s)/nginx: %.2f\n", set.name.c_str(), server.c_str(),
                  nginxSeconds / best[{set.name, server}].seconds);
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "devserver_bench: " << e.what() << "\n";
    return 1;
  }
}
