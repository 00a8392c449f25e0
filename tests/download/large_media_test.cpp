// A media over 4 GiB, exported whole: sizes, progress counters and resumed
// offsets past 2^32 bytes, and `verify` of the file.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "download/verifier.h"
#include "support/service_fixture.h"

namespace pixmora {
namespace {

using devserver::Endpoint;
using testing::ServiceFixture;
namespace fs = std::filesystem;

constexpr int64_t kFourGiB = int64_t{1} << 32;
constexpr int64_t kSize = int64_t{4608} << 20;   // 4.5 GiB
constexpr int64_t kCutAt = int64_t{4300} << 20;  // 4.2 GiB
constexpr uint64_t kFreeSpaceNeeded = uint64_t{10} << 30;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

devserver::Options largeMediaAccount() {
  devserver::Options options;
  options.account.directories = {{.id = "d0", .name = "root", .parentId = ""}};
  options.account.media = {{.id = "1", .directoryId = "d0", .filename = "long take.mp4", .size = kSize, .video = true}};
  return options;
}

// Free bytes for an unprivileged user on the file system of `path`.
std::optional<uint64_t> freeBytes(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

class LargeMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitized) {
      GTEST_SKIP() << "4.5 GiB through MD5 takes too long under a sanitizer; the release build runs this test";
    }
    fixture.emplace(largeMediaAccount());
    auto available = freeBytes(fixture->exportDir.path());
    ASSERT_TRUE(available.has_value()) << "statvfs " << fixture->exportDir.path() << ": " << std::strerror(errno);
    if (*available < kFreeSpaceNeeded) {
      GTEST_SKIP() << "needs 10 GiB free for a 4.5 GiB file, but " << fixture->exportDir.path() << " has only "
                   << (*available >> 20) << " MiB free";
    }
    fixture->signIn();
  }

  // The file goes with the fixture's temporary folders.
  std::optional<ServiceFixture> fixture;
};

TEST_F(LargeMediaTest, ExportsPastFourGiBResumingACutTransferAndVerifies) {
  ServiceFixture& f = *fixture;
  // Computed once by the stand-in and cached: the listing then answers at once.
  const std::string md5 = f.server.account().md5(0);
  ASSERT_EQ(md5.size(), 32u);

  // The first download is cut at 4.2 GiB, and the service is busy at the
  // first attempt to resume it.
  devserver::Faults faults;
  faults.endpoints = {
      {.endpoint = Endpoint::Download,
       .action = devserver::FaultAction::Cut,
       .times = 1,
       .bytes = static_cast<uint64_t>(kCutAt)},
      {.endpoint = Endpoint::Download, .action = devserver::FaultAction::Status, .status = 503, .skip = 1, .times = 1}};
  f.server.setFaults(faults);
  auto records = f.runExport();

  ASSERT_FALSE(records.empty());
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_EQ(records.back().Error, "");
  EXPECT_EQ(records.back().DownloadedFiles, 1);
  EXPECT_EQ(records.back().TotalFiles, 1);
  EXPECT_EQ(records.back().DownloadedBytes, kSize);
  EXPECT_EQ(records.back().TotalBytes, kSize);
  // While the file was under way, its bytes counted past 2^32 and never
  // went back: the transfer went on from where it was cut.
  int64_t previous = 0;
  bool pastFourGiB = false;
  for (const Status& record : records) {
    if (record.Stage != RunStage::Downloading) continue;
    EXPECT_EQ(record.TotalBytes, kSize) << record.describe();
    EXPECT_GE(record.DownloadedBytes, previous) << record.describe();
    previous = record.DownloadedBytes;
    pastFourGiB = pastFourGiB || (record.DownloadedFiles == 0 && record.DownloadedBytes > kFourGiB);
  }
  EXPECT_TRUE(pastFourGiB);

  // Past the cut, only the rest of the file was asked for, and asked for
  // again after the 503: nothing from the first byte again.
  std::vector<std::pair<std::string, int>> downloads;
  for (const auto& request : f.server.requestLog()) {
    if (request.endpoint == Endpoint::Download) downloads.emplace_back(request.range, request.status);
  }
  const std::string rest = "bytes=" + std::to_string(kCutAt) + "-";
  EXPECT_EQ(downloads, (std::vector<std::pair<std::string, int>>{{"", 200}, {rest, 503}, {rest, 206}}));

  const fs::path file = fs::path(f.destination()) / f.expectedPath(f.server.account().media()[0]);
  ASSERT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(fs::file_size(file), static_cast<uintmax_t>(kSize));
  EXPECT_FALSE(fs::exists(file.string() + "+partial"));

  // `verify` reads the file back and finds the service's MD5.
  std::vector<VerifyFinding> findings;
  Verifier verifier(*f.db, f.services->directories, f.services->api);
  auto totals = verifier.run(f.mainCtx, f.destination(),
                             {.finding = [&](const VerifyFinding& finding) { findings.push_back(finding); },
                              .progress = [](const VerifyProgress&) {}});
  ASSERT_TRUE(totals.has_value()) << totals.error().message();
  EXPECT_TRUE(totals->ok());
  EXPECT_EQ(totals->verified, 1);
  EXPECT_EQ(totals->bytes, kSize);
  EXPECT_EQ(totals->readBytes, kSize);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].kind, VerifyFinding::Kind::Verified);
  EXPECT_EQ(f.rootFolder() / findings[0].path, file);
  EXPECT_EQ(findings[0].expectedSize, kSize);
  EXPECT_EQ(findings[0].actualSize, kSize);
  EXPECT_EQ(findings[0].actualMD5, md5);
  EXPECT_EQ(findings[0].expectedMD5, md5);
}

}  // namespace
}  // namespace pixmora
