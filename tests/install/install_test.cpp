// `cmake --install` of the build tree into a scratch prefix (or the unpacked
// Debian package), looked at as a desktop and a packager would: the programs
// answer --version, the desktop entry and metainfo pass their validators, the
// icon is there at every size the theme wants, the manual page is made.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/version.h"
#include "support/temp_dir.h"

namespace pixmora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kAppId = "com.pixmora.Exporter";

struct Ran {
  int status = -1;     // exit status; -1 when it did not exit normally
  std::string output;  // standard output and error together
};

// Runs `args` through the shell, each argument quoted, without DISPLAY,
// WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS (nothing here may need a desktop)
// and the variables named in `unset`.
Ran run(const std::vector<std::string>& args, const std::vector<std::string>& unset = {}) {
  std::vector<std::string> words{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS"};
  for (const auto& name : unset) words.insert(words.end(), {"-u", name});
  words.insert(words.end(), args.begin(), args.end());
  std::string command;
  for (const auto& arg : words) {
    command += " '";
    for (char c : arg) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "'";
  }
  command += " 2>&1 </dev/null";
  Ran ran;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return ran;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) ran.output.append(buffer.data(), n);
  int status = ::pclose(pipe);
  if (WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  return ran;
}

bool available(const std::string& tool) { return run({"sh", "-c", "command -v \"$0\"", tool}).status == 0; }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A PNG's width and height from its header; {0, 0} when it is not a PNG.
std::pair<int, int> pngSize(const fs::path& path) {
  std::string head = readFile(path).substr(0, 24);
  if (head.size() < 24 || head.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || head.compare(12, 4, "IHDR") != 0) {
    return {0, 0};
  }
  auto number = [&](int at) {
    int value = 0;
    for (int i = 0; i < 4; ++i) value = value * 256 + static_cast<unsigned char>(head[at + i]);
    return value;
  };
  return {number(16), number(20)};
}

// The keys of a desktop entry's [Desktop Entry] group.
std::map<std::string, std::string> desktopEntry(const fs::path& path) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(readFile(path));
  bool inGroup = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with('[')) {
      inGroup = line == "[Desktop Entry]";
    } else if (auto equals = line.find('='); inGroup && equals != std::string::npos) {
      keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return keys;
}

// One installation per test binary run: every test looks at the same tree.
// With PIXMORA_INSTALLED_PREFIX set (the package's test sets it to the
// unpacked package's usr/), the tests look at that tree instead.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (const char* given = std::getenv("PIXMORA_INSTALLED_PREFIX"); given != nullptr && *given != '\0') {
      prefix_ = given;
      install_ = Ran{.status = 0};
      return;
    }
    scratch_ = std::make_unique<TempDir>();
    prefix_ = scratch_->path() / "prefix";
    install_ = run({PIXMORA_CMAKE, "--install", PIXMORA_BUILD_DIR, "--prefix", prefix_.string()});
  }
  static void TearDownTestSuite() { scratch_.reset(); }
  void SetUp() override { ASSERT_EQ(install_.status, 0) << install_.output; }

  static fs::path at(const std::string& relative) { return prefix_ / relative; }

  static inline std::unique_ptr<TempDir> scratch_;
  static inline fs::path prefix_;
  static inline Ran install_;
};

TEST_F(Installed, PutsEveryFileInItsPlace) {
  for (const char* relative : {
           "bin/pixmora-exporter",
           "bin/pixmora-export",
           "share/applications/com.pixmora.Exporter.desktop",
           "share/metainfo/com.pixmora.Exporter.metainfo.xml",
           "share/icons/hicolor/scalable/apps/com.pixmora.Exporter.svg",
           "share/man/man1/pixmora-export.1.gz",
           "share/doc/pixmora-exporter/copyright",
       }) {
    EXPECT_TRUE(fs::is_regular_file(at(relative))) << relative;
  }
  // Only the two programs: the stand-in service, tests and benchmarks stay in the build.
  std::vector<std::string> programs;
  for (const auto& entry : fs::directory_iterator(at("bin"))) programs.push_back(entry.path().filename());
  std::sort(programs.begin(), programs.end());
  EXPECT_EQ(programs, (std::vector<std::string>{"pixmora-export", "pixmora-exporter"}));
}

TEST_F(Installed, BothProgramsPrintTheirVersionWithoutADisplayOrAHome) {
  for (const std::string program : {"pixmora-export", "pixmora-exporter"}) {
    Ran ran = run({at("bin/" + program).string(), "--version"}, {"HOME"});
    EXPECT_EQ(ran.status, 0) << program << ": " << ran.output;
    EXPECT_EQ(ran.output, version::line(program) + "\n");
    EXPECT_TRUE(std::regex_match(ran.output, std::regex(program + R"( \d+\.\d+\.\d+( \(git [0-9a-f]{7,}\))?\n)")))
        << ran.output;
  }
}

TEST_F(Installed, TheWindowPrintsHelpAndWithoutADisplayFailsWithOne) {
  Ran help = run({at("bin/pixmora-exporter").string(), "--help"}, {"HOME"});
  EXPECT_EQ(help.status, 0) << help.output;
  EXPECT_TRUE(help.output.starts_with("Usage: pixmora-exporter [--help] [--version]\n")) << help.output;
  TempDir home;
  Ran noDisplay = run({"env", "HOME=" + home.path().string(), at("bin/pixmora-exporter").string()});
  EXPECT_EQ(noDisplay.status, 1) << noDisplay.output;
  EXPECT_NE(noDisplay.output.find("Error: could not open the display\n"), std::string::npos) << noDisplay.output;
}

TEST_F(Installed, IconIsThereAtEveryUsualSize) {
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    std::string name = std::to_string(size) + "x" + std::to_string(size);
    fs::path icon = at("share/icons/hicolor/" + name + "/apps/" + kAppId + ".png");
    EXPECT_EQ(pngSize(icon), std::make_pair(size, size)) << icon;
  }
  EXPECT_NE(readFile(at(std::string("share/icons/hicolor/scalable/apps/") + kAppId + ".svg")).find("<svg"),
            std::string::npos);
}

TEST_F(Installed, DesktopEntryStartsTheWindowWithItsIconAndClass) {
  fs::path file = at(std::string("share/applications/") + kAppId + ".desktop");
  auto keys = desktopEntry(file);
  EXPECT_EQ(keys["Type"], "Application");
  EXPECT_EQ(keys["Name"], "Pixmora Exporter");
  EXPECT_FALSE(keys["Comment"].empty());
  EXPECT_EQ(keys["Exec"], "pixmora-exporter");
  EXPECT_TRUE(fs::is_regular_file(at("bin/" + keys["Exec"])));
  EXPECT_EQ(keys["Icon"], kAppId);
  EXPECT_EQ(keys["Categories"], "Graphics;Photography;");
  // The window's class is its application id (checked on the real window by
  // the shell's single-instance test).
  EXPECT_EQ(keys["StartupWMClass"], kAppId);

  if (!available("desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate: not available";
  Ran validated = run({"desktop-file-validate", file.string()});
  EXPECT_EQ(validated.status, 0) << validated.output;
  EXPECT_EQ(validated.output, "");
}

TEST_F(Installed, MetainfoDescribesTheWindowAndShowsItsScreenshot) {
  fs::path file = at(std::string("share/metainfo/") + kAppId + ".metainfo.xml");
  std::string xml = readFile(file);
  for (const std::string& expected : {
           std::string("<id>") + kAppId + "</id>",
           std::string("<launchable type=\"desktop-id\">") + kAppId + ".desktop</launchable>",
           std::string("<metadata_license>CC0-1.0</metadata_license>"),
           std::string("<project_license>MIT</project_license>"),
           std::string("<name>Pixmora Exporter</name>"),
           std::string("<release version=\"") + std::string(version::kNumber) + "\"",
           std::string("<content_rating type=\"oars-1.1\"/>"),
       }) {
    EXPECT_NE(xml.find(expected), std::string::npos) << expected;
  }
  // The screenshot is docs/screenshot.png, published beside the homepage,
  // with the picture's own size.
  auto [width, height] = pngSize(fs::path(PIXMORA_SOURCE_DIR) / "docs/screenshot.png");
  std::smatch image;
  ASSERT_TRUE(std::regex_search(
      xml, image, std::regex(R"re(<image type="source" width="(\d+)" height="(\d+)">([^<]+)</image>)re")));
  EXPECT_EQ(std::stoi(image[1]), width);
  EXPECT_EQ(std::stoi(image[2]), height);
  EXPECT_TRUE(image[3].str().ends_with("/screenshot.png")) << image[3];

  if (!available("appstreamcli")) GTEST_SKIP() << "appstreamcli: not available";
  // --no-net: the check runs offline; the addresses are not fetched.
  Ran validated = run({"appstreamcli", "validate", "--no-net", file.string()});
  EXPECT_EQ(validated.status, 0) << validated.output;
  EXPECT_NE(validated.output.find("Validation was successful"), std::string::npos) << validated.output;
}

TEST_F(Installed, ManualPageIsMadeFromTheProgramsHelp) {
  Ran page = run({"sh", "-c", "gzip -dc \"$0\"", at("share/man/man1/pixmora-export.1.gz").string()});
  ASSERT_EQ(page.status, 0) << page.output;
  EXPECT_NE(page.output.find(".TH PIXMORA-EXPORT \"1\""), std::string::npos) << page.output.substr(0, 400);
  EXPECT_NE(page.output.find(std::string(version::line("pixmora-export"))), std::string::npos);
  // From --help: the subcommands; from the included sections: the files.
  for (const char* expected : {"login", "status", "export", "logout", "EXIT STATUS", ".pixmora.db"}) {
    EXPECT_NE(page.output.find(expected), std::string::npos) << expected;
  }
}

}  // namespace
}  // namespace pixmora
