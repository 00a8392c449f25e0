// TempDir: a fresh directory per test, removed with everything in it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace pixmora::testing {

// Makes each directory's path unique by joining the running test's name, the process id and a
// counter shared by all objects in the process, so tests in parallel processes don't collide. The
// constructor clears a leftover at that path first and throws if it fails. The destructor ignores
// errors, since it must not throw.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter = 0;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr ? info->name() : "test";
    path_ = std::filesystem::temp_directory_path() /
            ("pixmora-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace pixmora::testing
