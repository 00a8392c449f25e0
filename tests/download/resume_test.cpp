// Partial files left by a run that was stopped or killed: the next run goes
// on from them with a Range request under If-Range, or starts over when the
// service has another version of the file, and the MD5 decides either way.
#include <gtest/gtest.h>

#include <fstream>

#include "download/file_download.h"
#include "support/service_fixture.h"

namespace pixmora {
namespace {

using devserver::Endpoint;
using devserver::MediaSet;
using testing::md5Of;
using testing::ServiceFixture;
namespace fs = std::filesystem;

constexpr int64_t kSize = 256 * 1024;  // near enough: the files are read from the account
constexpr int64_t kHeld = 100'000;     // bytes a partial file holds

// What the stand-in was asked for a download and how much it answered with.
struct Asked {
  std::string range;
  std::string ifRange;
  int status = 0;
  uint64_t bodyBytes = 0;

  bool operator==(const Asked&) const = default;
};

void PrintTo(const Asked& asked, std::ostream* out) {
  *out << "{" << asked.range << ", " << asked.ifRange << ", " << asked.status << ", " << asked.bodyBytes << "}";
}

class ResumeTest : public ::testing::Test {
 protected:
  ResumeTest() : f(testing::fixedSizeAccount(3, kSize)) { f.signIn(); }

  const devserver::Media& first() const { return f.server.account().media().front(); }
  fs::path fileOf(const devserver::Media& media) const { return fs::path(f.destination()) / f.expectedPath(media); }
  fs::path partialOf(const devserver::Media& media) const { return fileOf(media).string() + "+partial"; }
  std::string etag(const std::string& tag) const { return "\"" + tag + "-0\""; }

  // The downloads of `media` the stand-in was asked for, in order.
  std::vector<Asked> downloadsOf(const devserver::Media& media) const {
    std::vector<Asked> asked;
    for (const auto& request : f.server.requestLog()) {
      if (request.endpoint == Endpoint::Download && request.path == "/files/" + media.id) {
        asked.push_back({request.range, request.ifRange, request.status, request.bodyBytes});
      }
    }
    return asked;
  }

  // Every file below the destination is whole, with the service's bytes.
  void expectWholeAndVerified() {
    const auto& account = f.server.account();
    for (size_t i = 0; i < account.media().size(); ++i) {
      const auto& media = account.media()[i];
      ASSERT_TRUE(fs::is_regular_file(fileOf(media))) << fileOf(media);
      EXPECT_EQ(md5Of(fileOf(media)), account.md5(i)) << fileOf(media);
      EXPECT_FALSE(fs::exists(partialOf(media))) << partialOf(media);
      EXPECT_EQ(f.db->GetPartialValidator(media.id).value(), std::nullopt) << media.id;
    }
  }

  ServiceFixture f;
};

TEST_F(ResumeTest, APartialFileLeftBehindIsContinuedOrStartedOverAsItsValidatorAndMd5Say) {
  const std::string bytes = f.server.account().bytes(0);
  const auto size = static_cast<int64_t>(first().size);
  struct Case {
    std::string name;
    std::string serverTag;                  // the stand-in's ETag option; empty: no ETag
    std::optional<PartialValidator> saved;  // what the store holds for the partial file
    bool md5Listed = true;
    bool heldIsTheFiles = true;  // the partial holds the file's first bytes, or others
    std::vector<Asked> asked;
    bool otherRange = false;  // the first download is answered 206 with the file's first ten bytes
  };
  const std::string rest = "bytes=" + std::to_string(kHeld) + "-";
  const uint64_t restBytes = size - kHeld;
  const Case cases[] = {
      {"the same version: only the rest",
       "v1",
       PartialValidator{etag("v1"), size},
       true,
       true,
       {{rest, etag("v1"), 206, restBytes}}},
      {"another version: the whole file",
       "v2",
       PartialValidator{etag("v1"), size},
       true,
       true,
       {{rest, etag("v1"), 200, static_cast<uint64_t>(size)}}},
      {"no validator, but an MD5: the rest, the MD5 decides",
       "",
       std::nullopt,
       true,
       true,
       {{rest, "", 206, restBytes}}},
      {"a validator and no MD5: only the rest",
       "v1",
       PartialValidator{etag("v1"), size},
       false,
       true,
       {{rest, etag("v1"), 206, restBytes}}},
      {"neither a validator nor an MD5: the whole file",
       "",
       std::nullopt,
       false,
       true,
       {{"", "", 200, static_cast<uint64_t>(size)}}},
      {"saved for another size of the media: the whole file",
       "v1",
       PartialValidator{etag("v1"), size + 1},
       true,
       true,
       {{"", "", 200, static_cast<uint64_t>(size)}}},
      {"bytes held that are not the file's: the MD5 sends for the whole file",
       "v1",
       PartialValidator{etag("v1"), size},
       true,
       false,
       {{rest, etag("v1"), 206, restBytes}, {"", "", 200, static_cast<uint64_t>(size)}}},
      {"a 206 of another range: the whole file",
       "v1",
       PartialValidator{etag("v1"), size},
       true,
       true,
       {{rest, etag("v1"), 206, 0}, {"", "", 200, static_cast<uint64_t>(size)}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(f.destination());
    fs::create_directories(partialOf(first()).parent_path());
    std::string held = bytes.substr(0, kHeld);
    if (!c.heldIsTheFiles) held.assign(kHeld, 'x');
    std::ofstream(partialOf(first()), std::ios::binary) << held;
    ASSERT_TRUE(f.db->DeleteMedia().has_value());
    if (c.saved) {
      ASSERT_TRUE(f.db->SetPartialValidator(first().id, *c.saved).has_value());
    }
    devserver::Faults faults;
    faults.downloadEtag = c.serverTag;
    if (!c.md5Listed) faults.md5Absent = MediaSet::everything();
    if (c.otherRange) {
      faults.endpoints = {{.endpoint = Endpoint::Download,
                           .action = devserver::FaultAction::Raw,
                           .times = 1,
                           .raw = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/" + std::to_string(size) +
                                  "\r\nContent-Length: 10\r\n\r\n" + bytes.substr(0, 10)}};
    }
    f.server.setFaults(faults);
    f.server.clearLog();

    // One at a time, so that the first download asked for is the first media's.
    auto records = f.runExport(ExportOptions{.transfers = 1});
    ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
    EXPECT_EQ(records.back().Error, "");
    EXPECT_EQ(records.back().DownloadedFiles, 3);
    EXPECT_EQ(records.back().DownloadedBytes, static_cast<int64_t>(f.server.account().totalBytes()));
    EXPECT_EQ(downloadsOf(first()), c.asked);
    expectWholeAndVerified();
  }
}

// A run stopped in the middle of a file keeps its partial file and the
// validator of the answer it came with; the next run asks for the rest
// only while the service still has that version, the whole file once it
// has another, and the file verifies either way.
TEST_F(ResumeTest, AStoppedRunsPartialFileIsContinuedOrStartedOverWhenTheServiceHasAnotherVersion) {
  const auto size = static_cast<int64_t>(first().size);
  for (const std::string nextTag : {"v1", "v2"}) {
    SCOPED_TRACE("the next run's ETag: " + nextTag);
    fs::remove_all(f.destination());
    fs::create_directories(f.destination());
    devserver::Faults faults;
    faults.downloadEtag = "v1";
    faults.rateLimit = 128 * 1024;  // two seconds a file
    f.server.setFaults(faults);
    f.server.clearLog();
    f.manager->Stop();
    auto stream = f.manager->Start(f.destination(), ExportOptions{.transfers = 1});
    ASSERT_NE(stream, nullptr);
    // Stopped once the first file's partial holds some of its bytes.
    while (auto record = stream->take()) {
      if (record->Stage == RunStage::Downloading && record->DownloadedBytes > 0) break;
    }
    f.manager->Stop();
    auto rest = ServiceFixture::drain(*stream);
    if (!rest.empty()) {
      EXPECT_EQ(rest.back().Stage, RunStage::Failed);
    }
    ASSERT_TRUE(fs::is_regular_file(partialOf(first())));
    const auto held = static_cast<int64_t>(fs::file_size(partialOf(first())));
    ASSERT_GT(held, 0);
    ASSERT_LT(held, size);
    EXPECT_FALSE(fs::exists(fileOf(first())));
    EXPECT_EQ(f.db->GetPartialValidator(first().id).value(), (PartialValidator{etag("v1"), size}));

    faults.downloadEtag = nextTag;
    faults.rateLimit = 0;
    f.server.setFaults(faults);
    f.server.clearLog();
    auto records = f.runExport(ExportOptions{.transfers = 1});
    ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
    EXPECT_EQ(records.back().Error, "");
    const std::string range = "bytes=" + std::to_string(held) + "-";
    const std::vector<Asked> expected =
        nextTag == "v1" ? std::vector<Asked>{{range, etag("v1"), 206, static_cast<uint64_t>(size - held)}}
                        : std::vector<Asked>{{range, etag("v1"), 200, static_cast<uint64_t>(size)}};
    EXPECT_EQ(downloadsOf(first()), expected);
    expectWholeAndVerified();
  }
}

// A transfer that goes on from a partial file and then meets a link that
// keeps breaking fails its file, but what it held, and what it gained, stays
// for the next run.
TEST_F(ResumeTest, APartialFileFoundIsNotLostToALinkThatKeepsBreaking) {
  const auto size = static_cast<int64_t>(first().size);
  fs::create_directories(partialOf(first()).parent_path());
  std::ofstream(partialOf(first()), std::ios::binary) << f.server.account().bytes(0).substr(0, kHeld);
  constexpr int64_t kCut = 150'000;  // counted from the file's first byte
  devserver::Faults faults;
  faults.cutAfter = kCut;
  faults.cutMedia = MediaSet::of({first().id});
  f.server.setFaults(faults);
  auto records = f.runExport();
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_EQ(records.back().Error, "1 file could not be downloaded");
  ASSERT_TRUE(fs::is_regular_file(partialOf(first())));
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(partialOf(first()))), kCut);

  f.server.setFaults({});
  f.server.clearLog();
  records = f.runExport();
  ASSERT_EQ(records.back().Stage, RunStage::Finished) << records.back().Error;
  EXPECT_EQ(records.back().Error, "");
  EXPECT_EQ(downloadsOf(first()),
            (std::vector<Asked>{{"bytes=" + std::to_string(kCut) + "-", "", 206, static_cast<uint64_t>(size - kCut)}}));
  expectWholeAndVerified();
}

// What an answer's headers give If-Range: a strong ETag before anything; a
// Last-Modified date only when it lies a second or more before the
// answer's Date, since a file changed twice within that second keeps it.
TEST(IfRangeValidatorTest, AStrongETagOrALastModifiedDateWellBeforeTheAnswer) {
  struct Case {
    std::string name;
    HttpHeaders headers;
    std::string want;
  };
  const std::string modified = "Tue, 15 Dec 2026 10:00:00 GMT";
  const std::vector<Case> cases = {
      {"a strong ETag", {{"ETag", "\"v1\""}, {"Last-Modified", modified}}, "\"v1\""},
      {"a weak ETag, no date", {{"ETag", "W/\"v1\""}}, ""},
      {"a date a day before the answer",
       {{"Last-Modified", modified}, {"Date", "Wed, 16 Dec 2026 10:00:00 GMT"}},
       modified},
      {"a date one second before", {{"Last-Modified", modified}, {"Date", "Tue, 15 Dec 2026 10:00:01 GMT"}}, modified},
      {"a date in the answer's own second", {{"Last-Modified", modified}, {"Date", modified}}, ""},
      {"a date after the answer", {{"Last-Modified", modified}, {"Date", "Tue, 15 Dec 2026 09:59:59 GMT"}}, ""},
      {"a date and no Date", {{"Last-Modified", modified}}, ""},
      {"a date that cannot be read", {{"Last-Modified", "yesterday"}, {"Date", modified}}, ""},
      {"neither", {}, ""},
  };
  for (const Case& c : cases) {
    HttpResponseHead head{.status = 200, .reason = "OK", .headers = c.headers};
    EXPECT_EQ(ifRangeValidator(head), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pixmora
