#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/logger.h"
#include "common/settings.h"

namespace pixmora {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LoggerTest : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() /
                 ("pixmora-logger-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(LoggerTest, KeepsErrorLinesOnlyAndCreatesFileLazily) {
  fs::path path = dir / ".pixmora.log";
  Logger logger(path.string());
  logger.trace("t");
  logger.debug("d");
  logger.info("i");
  logger.warning("w");
  EXPECT_FALSE(fs::exists(path));

  ::mode_t old = ::umask(0);
  logger.error("File not found: a/b.jpg");
  ::umask(old);
  logger.error("second");
  EXPECT_EQ(readFile(path), "ERROR | File not found: a/b.jpg\nERROR | second\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(LoggerTest, PadsEveryLevelWordToFive) {
  fs::path path = dir / "all.log";
  Logger logger(path.string(), LogLevel::trace);
  logger.trace("a");
  logger.debug("b");
  logger.info("c");
  logger.warning("d");
  logger.error("e");
  EXPECT_EQ(readFile(path), "TRACE | a\nDEBUG | b\nINFO  | c\nWARN  | d\nERROR | e\n");
}

TEST_F(LoggerTest, FatalWritesThenExitsWithOne) {
  fs::path path = dir / "fatal.log";
  EXPECT_EXIT(Logger(path.string()).fatal("store gone"), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(readFile(path), "FATAL | store gone\n");
}

TEST_F(LoggerTest, UnwritableLogIsFatalWithDatedLine) {
  fs::path path = dir / "missing-dir" / "x.log";
  EXPECT_EXIT(Logger(path.string()).error("x"), ::testing::ExitedWithCode(1),
              R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open .*x\.log: No such file or directory)");
}

TEST(Settings, DatabaseUriAndLogPath) {
  EXPECT_EQ(Settings::databaseUri("/home/ann"),
            "file:/home/ann/.pixmora.db?mode=rwc&_journal_mode=WAL&_synchronous=NORMAL");
  EXPECT_EQ(Settings::databaseUri("/tmp/a?b#c%d"),
            "file:/tmp/a%3fb%23c%25d/.pixmora.db?mode=rwc&_journal_mode=WAL&_synchronous=NORMAL");

  Settings settings;
  EXPECT_EQ(settings.logPath(), ".pixmora.log");
  settings.home = "/home/ann";
  EXPECT_EQ(settings.logPath(), "/home/ann/.pixmora.log");
}

}  // namespace
}  // namespace pixmora
