/*
 * Checks the logger against real files and Settings against real environment variables. The logger
 * tests write to a directory of their own and read the file back, so the expected texts are the
 * exact bytes of each line. Cases that end the process run as death tests. The settings tests set
 * a variable, read the settings and unset it again, because the environment is shared by all tests
 * of the process.
 */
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

// A file that is missing or cannot be opened gives an empty string, which then fails the
// comparison in the caller.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test a fresh directory. The process id and the test's name are part of its path, so
// tests running at the same time in separate processes do not share files.
class LoggerTest : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("pixmora-logger-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
};

// The four levels below error must not even create the file, so its absence is checked before the
// first error is logged.
TEST_F(LoggerTest, KeepsErrorLinesOnlyAndCreatesFileLazily) {
  fs::path path = dir / ".pixmora.log";
  Logger logger(path.string());
  logger.trace("t");
  logger.debug("d");
  logger.info("i");
  logger.warning("w");
  EXPECT_FALSE(fs::exists(path));

  ::mode_t old = ::umask(0);
  // The first error creates the file, and it does so under a umask of 0, so the mode the logger
  // asks for arrives unreduced: 0644. Under a umask of 077 the same request would give 0600. The
  // umask belongs to the whole process, which is why it is put back right after.
  logger.error("File not found: a/b.jpg");
  ::umask(old);
  logger.error("second");
  EXPECT_EQ(readFile(path), "ERROR | File not found: a/b.jpg\nERROR | second\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(LoggerTest, PadsEveryLevelWordToFive) {
  fs::path path = dir / "all.log";
  Logger logger(path.string(), LogLevel::Trace);
  logger.trace("a");
  logger.debug("b");
  logger.info("c");
  logger.warning("d");
  logger.error("e");
  EXPECT_EQ(readFile(path), "TRACE | a\nDEBUG | b\nINFO  | c\nWARN  | d\nERROR | e\n");
}

TEST_F(LoggerTest, FatalWritesThenExitsWithOne) {
  fs::path path = dir / "fatal.log";
  // The statement runs in a child process, which ends with status 1. The file it wrote remains, so
  // the parent can read the line afterwards. The empty pattern accepts whatever the child prints
  // on standard error.
  EXPECT_EXIT(Logger(path.string()).fatal("store gone"), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(readFile(path), "FATAL | store gone\n");
}

TEST_F(LoggerTest, UnwritableLogIsFatalWithDatedLine) {
  // The parent directory is never created, so opening the log fails with "No such file or
  // directory". With the default failure mode an ordinary error line then ends the process with
  // status 1.
  fs::path path = dir / "missing-dir" / "x.log";
  EXPECT_EXIT(Logger(path.string()).error("x"), ::testing::ExitedWithCode(1),
              R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open .*x\.log: No such file or directory)");
}

TEST(Settings, DatabaseUriAndLogPath) {
  EXPECT_EQ(Settings::databaseUri("/home/ann"),
            "file:/home/ann/.pixmora.db?mode=rwc&_journal_mode=WAL&_synchronous=NORMAL");
  // Characters with a meaning in a URI are escaped in the path: "?" would start the parameters,
  // "#" a fragment, and "%" an escape.
  EXPECT_EQ(Settings::databaseUri("/tmp/a?b#c%d"),
            "file:/tmp/a%3fb%23c%25d/.pixmora.db?mode=rwc&_journal_mode=WAL&_synchronous=NORMAL");

  // Without a home the log path is relative to the working directory.
  Settings settings;
  EXPECT_EQ(settings.logPath(), ".pixmora.log");
  settings.home = "/home/ann";
  EXPECT_EQ(settings.logPath(), "/home/ann/.pixmora.log");
}

TEST(LoggerSanitize, CutsQueriesOfUrlsAndEscapesControlCharacters) {
  // Only a query that belongs to a URL is cut, and a closing quote after the URL survives. A
  // question mark in plain text stays, as do UTF-8 bytes above 0x7F.
  const std::pair<const char*, const char*> cases[] = {
      {"File not found: https://cdn.example/f/1?sig=secret&x=1", "File not found: https://cdn.example/f/1"},
      {"GET \"http://127.0.0.1:5/a?t=1\": refused", "GET \"http://127.0.0.1:5/a\": refused"},
      {"a question? no url here", "a question? no url here"},
      {"name\nwith\tcontrol\x7f", "name\\x0Awith\\x09control\\x7F"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [message, line] : cases) EXPECT_EQ(Logger::sanitize(message), line) << message;
}

TEST_F(LoggerTest, TheTerminalExportersLogCarriesOnWhenItCannotWrite) {
  fs::path path = dir / "missing-dir" / "x.log";
  Logger logger(path.string(), LogLevel::Error, Logger::OnWriteFailure::CarryOn);
  logger.error("lost, and that is all");
  EXPECT_FALSE(fs::exists(path));
}

TEST(Settings, NetworkSettingsTakePositiveWholeNumbersOnly) {
  // The defaults show only if the environment that runs the tests sets none of these variables.
  auto defaults = Settings::fromEnvironment();
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->retries, 5);
  EXPECT_EQ(defaults->retryWaitMs, 1000);
  EXPECT_EQ(defaults->connectSeconds, 30);
  EXPECT_EQ(defaults->stallSeconds, 60);
  EXPECT_EQ(defaults->transfers, std::nullopt);  // the export finds its count

  ::setenv("PIXMORA_TRANSFERS", "12", 1);
  auto fixed = Settings::fromEnvironment();
  ::unsetenv("PIXMORA_TRANSFERS");
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(fixed->transfers, 12);

  ::setenv("PIXMORA_RETRIES", "3", 1);
  ::setenv("PIXMORA_STALL_SECONDS", "2", 1);
  auto set = Settings::fromEnvironment();
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->retries, 3);
  EXPECT_EQ(set->stallSeconds, 2);
  ::unsetenv("PIXMORA_STALL_SECONDS");
  ::unsetenv("PIXMORA_RETRIES");

  ::setenv("PIXMORA_TRANSFERS", "33", 1);
  // 33 is a valid number just past the limit, so it gets a message of its own. The variable is
  // unset before the assertions, since a failing ASSERT leaves the test at once and would pass the
  // value on to later tests.
  auto tooMany = Settings::fromEnvironment();
  ::unsetenv("PIXMORA_TRANSFERS");
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error().message(), "PIXMORA_TRANSFERS must be at most 32, not 33");

  for (const char* name : {"PIXMORA_RETRIES", "PIXMORA_RETRY_WAIT_MS", "PIXMORA_CONNECT_SECONDS",
                           "PIXMORA_STALL_SECONDS", "PIXMORA_TRANSFERS"}) {
    // The last value does not fit in 32 bits and is refused with the same message as text that is
    // no number, even for the transfers setting, which has an upper limit.
    for (const char* bad : {"0", "-1", "1.5", "ten", "99999999999"}) {
      ::setenv(name, bad, 1);
      auto refused = Settings::fromEnvironment();
      ::unsetenv(name);
      ASSERT_FALSE(refused.has_value()) << name << "=" << bad;
      EXPECT_EQ(refused.error().message(), std::string(name) + " must be a positive whole number, not \"" + bad + "\"");
    }
  }

  // A flag's value stands in for its variable, which is then not read.
  ::setenv("PIXMORA_TRANSFERS", "abc", 1);
  auto overridden = Settings::fromEnvironment({.transfers = 4});
  ::unsetenv("PIXMORA_TRANSFERS");
  ASSERT_TRUE(overridden.has_value()) << overridden.error().message();
  EXPECT_EQ(overridden->transfers, 4);
}

TEST(Settings, ServiceAddressesNeedTheirSchemeAndTheErrorNamesTheSetting) {
  struct Case {
    const char* value;
    bool good;
  };
  const Case cases[] = {
      {"https://api.example.com", true},
      {"HTTP://127.0.0.1:8080/base/", true},
      {"api.example.com", false},
      {"ftp://api.example.com", false},
      {"https://", false},
      {"https:///path", false},
      {"//api.example.com", false},
  };
  for (const char* name : {"PIXMORA_API_URL", "PIXMORA_AUTH_URL"}) {
    for (const Case& c : cases) {
      ::setenv(name, c.value, 1);
      auto read = Settings::fromEnvironment();
      ::unsetenv(name);
      EXPECT_EQ(read.has_value(), c.good) << name << "=" << c.value;
      // The EXPECT above does not stop the test, so a bad value that was accepted gets here too;
      // error() may be called only when there is an error.
      if (!c.good && !read) {
        EXPECT_EQ(read.error().message(),
                  std::string(name) + " must be an address starting with https:// or http://, not \"" + c.value + "\"");
      }
    }
  }
}

}  // namespace
}  // namespace pixmora
