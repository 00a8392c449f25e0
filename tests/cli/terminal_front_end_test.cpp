// The terminal front end as App's forwarder drives it: records in, lines
// out, on files of the test's own in place of the terminal's streams.
#include "cli/terminal_front_end.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/status_printer.h"

namespace pixmora {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File scratchFile() {
  File file(std::tmpfile());
  EXPECT_NE(file, nullptr);
  return file;
}

std::string contents(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  while (std::size_t read = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, read);
  return text;
}

class TerminalFrontEndTest : public ::testing::Test {
 protected:
  Logger logger{"/dev/null"};
  File out = scratchFile();
  File err = scratchFile();
};

// One record a line on standard output, as the page receives it; texts
// that are not UTF-8 still give a line, the bad bytes replaced.
TEST_F(TerminalFrontEndTest, JsonModePrintsEachRecordAsOneLineOnStandardOutput) {
  cli::TerminalFrontEnd frontEnd(cli::TerminalFrontEnd::Mode::Json, logger, out.get(), err.get());
  const std::vector<std::pair<Status, std::string>> cases = {
      {{.Stage = RunStage::Preparing, .DownloadedFiles = 1, .TotalFiles = 2},
       R"({"stage":"preparing","error":"","downloadedFiles":1,"totalFiles":2,"downloadedBytes":0,"totalBytes":0})"},
      {{.Stage = RunStage::Downloading,
        .DownloadedFiles = 1,
        .TotalFiles = 2,
        .DownloadedBytes = 5'000'000'000,
        .TotalBytes = 9'000'000'000},
       R"({"stage":"downloading","error":"","downloadedFiles":1,"totalFiles":2,"downloadedBytes":5000000000,)"
       R"("totalBytes":9000000000,"bytesPerSecond":0,"secondsLeft":null})"},
      {{.Stage = RunStage::Failed, .Error = "unexpected status code: 500 \xFF"},
       R"({"stage":"failed","error":"unexpected status code: 500 )"
       "\xEF\xBF\xBD"
       R"(","downloadedFiles":0,"totalFiles":0,"downloadedBytes":0,"totalBytes":0})"},
  };
  std::string expected;
  for (const auto& [record, line] : cases) {
    frontEnd.showStatus(record);
    expected += line + "\n";
  }
  EXPECT_EQ(contents(out.get()), expected);
  EXPECT_EQ(contents(err.get()), "");
  EXPECT_EQ(frontEnd.lastRecord(), cases.back().first);
}

// Off a terminal: a line when the stage changes and when a file is done,
// none for the records in between.
TEST_F(TerminalFrontEndTest, PlainModeWritesStageChangesAndFinishedFilesToStandardError) {
  cli::TerminalFrontEnd frontEnd(cli::TerminalFrontEnd::Mode::Plain, logger, out.get(), err.get());
  const Status records[] = {
      {.Stage = RunStage::Preparing, .DownloadedFiles = 1, .TotalFiles = 2},
      {.Stage = RunStage::Preparing, .DownloadedFiles = 2, .TotalFiles = 2},
      {.Stage = RunStage::Downloading, .TotalFiles = 2, .TotalBytes = 2000},
      {.Stage = RunStage::Downloading, .TotalFiles = 2, .DownloadedBytes = 500, .TotalBytes = 2000},
      {.Stage = RunStage::Downloading,
       .DownloadedFiles = 1,
       .TotalFiles = 2,
       .DownloadedBytes = 1000,
       .TotalBytes = 2000},
      {.Stage = RunStage::Finished, .DownloadedFiles = 2, .TotalFiles = 2, .DownloadedBytes = 2000, .TotalBytes = 2000},
      {.Stage = RunStage::Failed, .Error = "could not download media: context canceled"},
  };
  for (const Status& record : records) frontEnd.showStatus(record);
  EXPECT_EQ(contents(err.get()),
            "preparing  listed 1 of 2 files\n"
            "downloading  0/2 files  0 B/2.00 kB\n"
            "downloading  1/2 files  1.00 kB/2.00 kB\n"
            "finished  2/2 files  2.00 kB/2.00 kB\n"
            "failed: could not download media: context canceled\n");
  EXPECT_EQ(contents(out.get()), "");
  EXPECT_EQ(frontEnd.lastRecord(), records[6]);
}

}  // namespace
}  // namespace pixmora
