// The words of the desktop notice an export's end gives, the same for the
// window and for pixmora-export --notify.
#include "app/run_notice.h"

#include <gtest/gtest.h>

#include <string>

namespace pixmora {
namespace {

TEST(RunNotice, OnlyAFailureOrFilesLeftOutGiveANoticeInTheRunsOwnWords) {
  struct Case {
    Status last;
    std::optional<std::string> text;  // title: body
  };
  const Case cases[] = {
      {Status{.Stage = RunStage::Finished, .Error = "3 files could not be downloaded"},
       "Export finished: 3 files could not be downloaded"},
      {Status{.Stage = RunStage::Finished, .Error = "1 file could not be downloaded"},
       "Export finished: 1 file could not be downloaded"},
      {Status{.Stage = RunStage::Finished, .Error = "2 files are no longer at the service"},
       "Export finished: 2 files are no longer at the service"},
      {Status{.Stage = RunStage::Failed, .Error = "could not start the export: no space left on device"},
       "Export failed: could not start the export: no space left on device"},
      {Status{.Stage = RunStage::Failed}, "Export failed: Unexpected error"},
      // The user saw these coming, or there is nothing to hear about.
      {Status{.Stage = RunStage::Finished, .DownloadedFiles = 10, .TotalFiles = 10}, std::nullopt},
      {Status{.Stage = RunStage::Stopped}, std::nullopt},
      {Status{.Stage = RunStage::Downloading, .Error = "ignored"}, std::nullopt},
      {Status{.Stage = RunStage::Preparing}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto notice = runNotice(c.last);
    ASSERT_EQ(notice.has_value(), c.text.has_value()) << c.last.describe();
    if (notice) {
      EXPECT_EQ(notice->text(), *c.text);
    }
  }
  auto failed = runNotice(Status{.Stage = RunStage::Failed, .Error = "not signed in"});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->title, "Export failed");
  EXPECT_EQ(failed->body, "not signed in");
}

}  // namespace
}  // namespace pixmora
