// Starting pixmora-export for the terminal exporter's tests, with the
// environment a test gives (and a sanitizer build's options) and the
// standard streams its file actions set, and reaping it.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace pixmora::testing {

inline pid_t spawnExporter(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const posix_spawn_file_actions_t& actions) {
  std::vector<char*> argv{const_cast<char*>(PIXMORA_EXPORT_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A sanitizer build's options (its suppressions above all) reach the
  // program as they reach the test, whatever environment the test gives it.
  std::vector<std::string> passed = env;
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    std::string prefix = std::string(name) + "=";
    bool given = std::ranges::any_of(env, [&](const std::string& e) { return e.starts_with(prefix); });
    if (const char* value = std::getenv(name); value != nullptr && !given) passed.push_back(prefix + value);
  }
  std::vector<char*> envp;
  for (const auto& e : passed) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("spawn");
  }
  return pid;
}

// Waits for `pid` to end: its exit status, or 128 + the signal that ended it.
inline int exitStatusOf(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace pixmora::testing
