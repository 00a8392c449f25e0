// A record's JSON, as the page's "stats" events and pixmora-export --json
// carry it.
#include "app/status_json.h"

#include <gtest/gtest.h>

#include <string>

namespace pixmora {
namespace {

TEST(StatusJson, SixKeysInOrderWhateverTheRecordHolds) {
  struct Case {
    Status record;
    std::string json;
  };
  const Case cases[] = {
      {Status{.Stage = RunStage::Preparing},
       R"({"stage":"preparing","error":"","downloadedFiles":0,"totalFiles":0,"downloadedBytes":0,"totalBytes":0})"},
      {Status{.Stage = RunStage::Preparing, .DownloadedFiles = 4, .TotalFiles = 12},
       R"({"stage":"preparing","error":"","downloadedFiles":4,"totalFiles":12,"downloadedBytes":0,"totalBytes":0})"},
      {Status{.Stage = RunStage::Downloading,
              .DownloadedFiles = 3,
              .TotalFiles = 10,
              .DownloadedBytes = 5'000'000'000,
              .TotalBytes = 9'007'199'254'740'993},
       R"({"stage":"downloading","error":"","downloadedFiles":3,"totalFiles":10,"downloadedBytes":5000000000,)"
       R"("totalBytes":9007199254740993})"},
      {Status{.Stage = RunStage::Finished,
              .Error = "2 files could not be downloaded",
              .DownloadedFiles = 10,
              .TotalFiles = 12,
              .DownloadedBytes = 300,
              .TotalBytes = 360},
       R"({"stage":"finished","error":"2 files could not be downloaded","downloadedFiles":10,"totalFiles":12,)"
       R"("downloadedBytes":300,"totalBytes":360})"},
      {Status{.Stage = RunStage::Failed, .Error = "could not download file: \"a\\b\" \xC3\xA9"},
       R"({"stage":"failed","error":"could not download file: \"a\\b\" é","downloadedFiles":0,"totalFiles":0,)"
       R"("downloadedBytes":0,"totalBytes":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.describe());
    EXPECT_EQ(statusJson(c.record).dump(), c.json);
  }
}

}  // namespace
}  // namespace pixmora
