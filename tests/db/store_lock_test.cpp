#include "db/store_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace pixmora {
namespace {

TEST(StoreLock, NestsWithinAProcessAndRefusesAnotherNamingTheHolder) {
  auto path = (std::filesystem::temp_directory_path() / ("pixmora-lock-" + std::to_string(::getpid()))).string();
  StoreLock mine(path, "pixmora-exporter");
  {
    auto first = mine.hold();
    ASSERT_TRUE(first.has_value());
    auto nested = mine.hold();
    ASSERT_TRUE(nested.has_value());

    // Another program: a lock of its own on the same file.
    StoreLock other(path, "pixmora-export");
    auto refused = other.hold();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "another program is using the store: pixmora-exporter (process " + std::to_string(::getpid()) + ")");
    first = StoreLock::Hold();  // one of two holds goes: still held
    EXPECT_FALSE(other.hold().has_value());
  }
  // All holds gone: free for the other.
  StoreLock other(path, "pixmora-export");
  EXPECT_TRUE(other.hold().has_value());
  std::filesystem::remove(path);
}

TEST(StoreLock, GoesWithTheProcess) {
  auto path = (std::filesystem::temp_directory_path() / ("pixmora-lock-exit-" + std::to_string(::getpid()))).string();
  pid_t child = ::fork();
  if (child == 0) {
    StoreLock held(path, "child");
    auto hold = held.hold();
    _exit(hold ? 0 : 1);  // exits holding it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  StoreLock mine(path, "parent");
  EXPECT_TRUE(mine.hold().has_value());
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace pixmora
